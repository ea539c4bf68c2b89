// Plain Node.js echo used as a peer by bench/bench.py: collects the body and answers
// JSON.stringify({method, url, headers, body}). Port from PORT, loopback only.
"use strict";
const http = require("http");

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const doc = JSON.stringify({
      method: req.method,
      url: req.url,
      headers: req.headers,
      body: Buffer.concat(chunks).toString(),
    }) + "\n";
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(doc);
  });
});
// Node closes idle keep-alive connections after 5 s by default; hold them as long as
// the other servers do, and never cap requests per connection.
server.keepAliveTimeout = 60000;
server.maxRequestsPerSocket = 0;
server.listen(Number(process.env.PORT), "127.0.0.1", 4096);
