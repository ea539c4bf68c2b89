// How a handler's writes reach the wire: through the reply buffer or past
// it, chunked, close-delimited or counted for HEAD, and a write handed over
// in pieces exactly as the same write made at once.
#include <gtest/gtest.h>

#include <charconv>
#include <numeric>
#include <string>
#include <vector>

#include "base/task.hpp"
#include "server/request.hpp"
#include "server/response_writer.hpp"
#include "wire/wire_client.hpp"

namespace {

using wire::Client;
using wire::masked;
using wire::TestServer;

struct Case {
  const char* name;
  // The handler's writes, each as the sizes of the pieces it is handed
  // over in; a write made at once is their sum.
  std::vector<std::vector<size_t>> writes;
  // The chunks an HTTP/1.1 GET gets, by size; none: a Content-Length.
  std::vector<size_t> chunks;
};

// The buffer holds 2,048 bytes.
const std::vector<Case> kCases = {
    {"fits the buffer", {{25, 25, 25, 25}}, {}},
    {"fills the buffer exactly", {{1000, 1048}}, {}},
    {"past an empty buffer: one chunk", {{2000, 2000, 1000}}, {5000}},
    {"fills what is buffered, the full buffer leaves, the rest is buffered",
     {{1000}, {1000, 1000, 1000}, {10}},
     {2048, 1962}},
    {"a full buffer leaves before the next byte", {{1000, 1048}, {1}}, {2048, 1}},
    {"fills what is buffered, the rest leaves past it", {{100}, {1000, 2000, 2000}}, {2048, 3052}},
    {"two writes past an empty buffer", {{1500, 1500}, {1, 2999}}, {3000, 3000}},
};

size_t total(const std::vector<size_t>& pieces) {
  return std::accumulate(pieces.begin(), pieces.end(), size_t{0});
}

// The body the case's writes make: each write of its own letter.
std::string bodyOf(const Case& c) {
  std::string body;
  char letter = 'a';
  for (const auto& write : c.writes) body.append(total(write), letter++);
  return body;
}

// Serves "/<case>/pieces" and "/<case>/whole": the case's writes, in
// pieces (through writeNow() where the piece only has to be buffered) or
// each at once.
base::Task<void> writeCase(http::ResponseWriter& w, http::Request& r) {
  size_t index = 0;
  std::from_chars(r.path.data() + 1, r.path.data() + r.path.size(), index);
  const Case& c = kCases.at(index);
  const bool inPieces = r.path.ends_with("/pieces");
  w.header().setLiteral("Content-Type", "text/plain");
  char letter = 'a';
  for (const auto& write : c.writes) {
    const std::string bytes(total(write), letter++);
    if (!inPieces) {
      co_await w.write(bytes);
      continue;
    }
    w.startWrite(bytes.size());
    size_t at = 0;
    for (size_t n : write) {
      const std::string_view piece(bytes.data() + at, n);
      at += n;
      if (!w.writeNow(piece)) co_await w.write(piece);
    }
  }
}

std::string chunked(const std::string& body, const std::vector<size_t>& sizes) {
  std::string out;
  size_t at = 0;
  for (size_t n : sizes) {
    char hex[16];
    out.append(hex, std::to_chars(hex, hex + sizeof hex, n, 16).ptr).append("\r\n");
    out.append(body, at, n).append("\r\n");
    at += n;
  }
  return out + "0\r\n\r\n";
}

TEST(WireWrites, WritesInPiecesGoOutAsTheSameWritesMadeAtOnce) {
  auto settings = wire::echoSettings();
  settings.handler = writeCase;
  TestServer server(settings);
  const std::string head = " 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n";
  for (size_t i = 0; i < kCases.size(); ++i) {
    const Case& c = kCases[i];
    const std::string body = bodyOf(c);
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    const bool counted = c.chunks.empty();
    for (const char* mode : {"pieces", "whole"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode);
      const std::string target = "/" + std::to_string(i) + "/" + mode;
      {
        Client client(server.port());
        client.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(masked(client.readResponse()),
                  "HTTP/1.1" + head +
                      (counted ? length + "\r\n" + body
                               : "Transfer-Encoding: chunked\r\n\r\n" + chunked(body, c.chunks)));
      }
      {
        Client client(server.port());
        client.send("GET " + target + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(masked(client.readToEnd()), "HTTP/1.0" + head + (counted ? length : "") + "\r\n" + body);
      }
      {
        // Twice on one connection: a HEAD reply ends with its head, length or not.
        Client client(server.port());
        const std::string request = "HEAD " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
        client.send(request + request);
        const std::string want = "HTTP/1.1" + head + (counted ? length : "") + "\r\n";
        EXPECT_EQ(masked(client.readResponse(true)), want);
        EXPECT_EQ(masked(client.readResponse(true)), want);
      }
    }
  }
}

}  // namespace
