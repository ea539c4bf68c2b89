// How replies are framed on the wire and when a connection is kept: header
// order, Content-Length against chunked and close-delimited bodies, HEAD,
// request bodies the handler leaves unread, deadlines, pipelining, and the
// close after a reply while the client has sent more than was read.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "wire/wire_client.hpp"

namespace {

using namespace std::chrono_literals;
using wire::Client;
using wire::echoReply;
using wire::kCors;
using wire::masked;
using wire::TestServer;

using Fields = std::vector<std::pair<std::string, std::string>>;

// Any wall-clock time in milliseconds has 13 digits for centuries to come.
constexpr std::string_view kStamp = "1700000000000";

// The echo document for `target` (a plain path without query) and these
// request headers besides Host; values and `jsonBody` are given as they
// appear in the JSON.
std::string echoDoc(std::string_view method, std::string_view target, Fields headers, uint16_t port,
                    std::string_view jsonBody = {}) {
  std::sort(headers.begin(), headers.end());
  std::string d = "{\"timestamp\":" + std::string(kStamp) + ",\"method\":\"" + std::string(method) +
                  "\",\"url\":\"" + std::string(target) + "\",\"path\":\"" + std::string(target) +
                  "\",\"headers\":{";
  for (size_t i = 0; i < headers.size(); ++i)
    d += (i ? ",\"" : "\"") + headers[i].first + "\":\"" + headers[i].second + "\"";
  d += "},\"query\":{}";
  if (!jsonBody.empty()) d += ",\"body\":\"" + std::string(jsonBody) + "\"";
  return d + ",\"clientIp\":\"127.0.0.1:" + std::to_string(port) + "\"}\n";
}

std::string requestBytes(std::string_view method, std::string_view target, std::string_view version,
                         const Fields& headers) {
  std::string r =
      std::string(method) + " " + std::string(target) + " " + std::string(version) + "\r\nHost: x\r\n";
  for (const auto& [name, value] : headers) r += name + ": " + value + "\r\n";
  return r + "\r\n";
}

struct Exchange {
  std::string request;
  std::string doc;
};

// A request to /echo whose echo document is exactly `size` bytes: an
// X-Pad header takes up what the other members leave.
Exchange sized(std::string_view method, std::string_view version, Fields headers, size_t size,
               uint16_t port) {
  headers.emplace_back("X-Pad", "");
  size_t base = echoDoc(method, "/echo", headers, port).size();
  EXPECT_LE(base, size);
  headers.back().second.assign(size - std::min(base, size), 'p');
  return {requestBytes(method, "/echo", version, headers), echoDoc(method, "/echo", headers, port)};
}

std::string contentLength(size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; }

std::string chunkedBody(std::string_view doc) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", doc.size());
  return size + std::string(doc) + "\r\n0\r\n\r\n";
}

std::string bodyOf(const std::string& reply) {
  size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

enum class Reuse { Kept, Closed };

TEST(WireFraming, EchoBodiesAreFramedBySizeVersionAndConnection) {
  struct Case {
    const char* name;
    const char* version;
    const char* connection;
    size_t docSize;
    const char* serverLines;
    bool chunked;
    Reuse reuse;
  };
  const std::vector<Case> cases = {
      {"1.1 small", "HTTP/1.1", nullptr, 300, "Content-Length: 300\r\n", false, Reuse::Kept},
      {"1.1 close", "HTTP/1.1", "close", 300, "Content-Length: 300\r\nConnection: close\r\n", false,
       Reuse::Closed},
      {"1.1 close among tokens", "HTTP/1.1", "te, Close", 300, "Content-Length: 300\r\nConnection: close\r\n",
       false, Reuse::Closed},
      {"1.1 buffer full", "HTTP/1.1", nullptr, 2048, "Content-Length: 2048\r\n", false, Reuse::Kept},
      {"1.1 one over the buffer", "HTTP/1.1", nullptr, 2049, "Transfer-Encoding: chunked\r\n", true,
       Reuse::Kept},
      {"1.1 chunked and close", "HTTP/1.1", "close", 5000,
       "Connection: close\r\nTransfer-Encoding: chunked\r\n", true, Reuse::Closed},
      {"1.0 default", "HTTP/1.0", nullptr, 300, "Content-Length: 300\r\n", false, Reuse::Closed},
      {"1.0 keep-alive", "HTTP/1.0", "keep-alive", 300, "Content-Length: 300\r\nConnection: keep-alive\r\n",
       false, Reuse::Kept},
      {"1.0 keep-alive buffer full", "HTTP/1.0", "Keep-Alive", 2048,
       "Content-Length: 2048\r\nConnection: keep-alive\r\n", false, Reuse::Kept},
      {"1.0 over the buffer", "HTTP/1.0", nullptr, 2049, "", false, Reuse::Closed},
      {"1.0 keep-alive over the buffer", "HTTP/1.0", "keep-alive", 5000, "", false, Reuse::Closed},
  };
  TestServer server;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(server.port());
    Fields headers;
    if (tc.connection) headers.emplace_back("Connection", tc.connection);
    Exchange ex = sized("GET", tc.version, headers, tc.docSize, c.localPort());
    ASSERT_EQ(ex.doc.size(), tc.docSize);
    std::string want = echoReply(tc.serverLines, tc.chunked ? chunkedBody(ex.doc) : ex.doc,
                                 std::string(tc.version) + " 200 OK");
    c.send(ex.request);
    EXPECT_EQ(masked(c.readResponse()), want);
    if (tc.reuse == Reuse::Kept) {
      c.send(ex.request);
      EXPECT_EQ(masked(c.readResponse()), want);
    } else {
      EXPECT_TRUE(c.closedByPeer(2000ms));
    }
  }
}

TEST(WireFraming, PreflightIsCorsAndDateOnly) {
  struct Case {
    const char* version;
    const char* connection;
    std::string serverLines;
    Reuse reuse;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1", nullptr, "", Reuse::Kept},
      {"HTTP/1.1", "close", "Connection: close\r\n", Reuse::Closed},
      {"HTTP/1.0", nullptr, "", Reuse::Closed},
      // A 204 has no body to delimit, so an HTTP/1.0 connection can stay.
      {"HTTP/1.0", "keep-alive", "Connection: keep-alive\r\n", Reuse::Kept},
  };
  TestServer server;
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.version) + " " + (tc.connection ? tc.connection : "-"));
    Client c(server.port());
    Fields headers = {{"Origin", "http://a"}, {"Access-Control-Request-Method", "PUT"}};
    if (tc.connection) headers.emplace_back("Connection", tc.connection);
    std::string request = requestBytes("OPTIONS", "/echo", tc.version, headers);
    std::string want = std::string(tc.version) + " 204 No Content\r\n" + std::string(kCors) +
                       "Date: <date>\r\n" + tc.serverLines + "\r\n";
    c.send(request);
    EXPECT_EQ(masked(c.readResponse()), want);
    if (tc.reuse == Reuse::Kept) {
      c.send(request);
      EXPECT_EQ(masked(c.readResponse()), want);
    } else {
      EXPECT_TRUE(c.closedByPeer(2000ms));
    }
  }
}

TEST(WireFraming, HeadGetsTheGetHeadersWithoutBody) {
  struct Case {
    const char* version;
    Fields headers;
    size_t docSize;
    std::string serverLines;
    Reuse reuse;
  };
  const Fields keepAlive = {{"Connection", "keep-alive"}};
  const std::vector<Case> cases = {
      {"HTTP/1.1", {}, 500, "Content-Length: 500\r\n", Reuse::Kept},
      {"HTTP/1.1", {}, 2048, "Content-Length: 2048\r\n", Reuse::Kept},
      // Past the buffer the length is unknown when the head goes out, and
      // there is no body to chunk.
      {"HTTP/1.1", {}, 2049, "", Reuse::Kept},
      {"HTTP/1.0", {}, 500, "Content-Length: 500\r\n", Reuse::Closed},
      {"HTTP/1.0", keepAlive, 500, "Content-Length: 500\r\nConnection: keep-alive\r\n", Reuse::Kept},
      // A reply to HEAD is delimited whatever its length.
      {"HTTP/1.0", keepAlive, 2049, "Connection: keep-alive\r\n", Reuse::Kept},
  };
  TestServer server;
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.version) + " " + std::to_string(tc.docSize));
    Client c(server.port());
    // The same request as GET: its document is one byte shorter, for the
    // method's name.
    c.send(sized("GET", "HTTP/1.1", tc.headers, tc.docSize - 1, c.localPort()).request);
    EXPECT_EQ(bodyOf(c.readResponse()).size(), tc.docSize - 1);

    Exchange head = sized("HEAD", tc.version, tc.headers, tc.docSize, c.localPort());
    std::string want = echoReply(tc.serverLines, "", std::string(tc.version) + " 200 OK");
    if (tc.reuse == Reuse::Kept) {
      // The next reply must follow the head block at once.
      c.send(head.request + std::string(wire::kGetEcho));
      EXPECT_EQ(masked(c.readResponse(true)), want);
      EXPECT_TRUE(wire::readsGetEcho(c));
    } else {
      c.send(head.request);
      EXPECT_EQ(masked(c.readResponse(true)), want);
      EXPECT_TRUE(c.closedByPeer(2000ms));
    }
  }
}

TEST(WireFraming, UnreadRequestBodyIsDrainedBeforeThePreflightReply) {
  struct Case {
    const char* name;
    std::string head;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"100 bytes", "Content-Length: 100\r\n", std::string(100, 'b')},
      {"just under the drain limit", "Content-Length: 262143\r\n", std::string(262143, 'b')},
      {"chunked", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n3;x=y\r\nabc\r\n0\r\n\r\n"},
  };
  const std::string preflight = "HTTP/1.1 204 No Content\r\n" + std::string(kCors) + "Date: <date>\r\n\r\n";
  TestServer server;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(server.port());
    c.send("OPTIONS /echo HTTP/1.1\r\nHost: x\r\n" + tc.head + "\r\n");
    EXPECT_EQ(c.readFor(150ms), "") << "replied before the body had arrived";
    c.send(tc.body);
    EXPECT_EQ(masked(c.readResponse()), preflight);
    // Were any body bytes left, they would be read as the next request.
    EXPECT_TRUE(wire::servesGet(c));
  }
}

TEST(WireFraming, PreflightOnAClosingConnectionDoesNotWaitForItsBody) {
  TestServer server;
  Client c(server.port());
  c.send("OPTIONS /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 100\r\n\r\n");
  EXPECT_EQ(masked(c.readResponse(false, 1000ms)),
            "HTTP/1.1 204 No Content\r\n" + std::string(kCors) + "Date: <date>\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(c.closedByPeer(2000ms));
}

TEST(WireFraming, BodyTooLargeToDrainClosesAfterLinger) {
  auto settings = wire::echoSettings();
  settings.lingerDelay = 300ms;
  TestServer server(settings);
  struct Case {
    const char* name;
    const char* version;
    std::string headers;
    std::string body;
  };
  // At the drain limit the server still reads the rest after replying, so
  // that client sends it all; past the limit it reads none of it. A chunked
  // body is drained up to the limit before the reply. The close replaces the
  // keep-alive an HTTP/1.0 client asked for.
  const std::vector<Case> cases = {
      {"at the limit", "HTTP/1.1", "Content-Length: 262144\r\n", std::string(262144, 'b')},
      {"past the limit", "HTTP/1.1", "Content-Length: 300000\r\n", std::string(1000, 'b')},
      {"chunked past the limit", "HTTP/1.1", "Transfer-Encoding: chunked\r\n",
       "493e0\r\n" + std::string(300000, 'b') + "\r\n0\r\n\r\n"},
      {"1.0 keep-alive", "HTTP/1.0", "Connection: keep-alive\r\nContent-Length: 300000\r\n",
       std::string(1000, 'b')},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(server.port());
    c.send("OPTIONS /echo " + std::string(tc.version) + "\r\nHost: x\r\n" + tc.headers + "\r\n" + tc.body);
    EXPECT_EQ(masked(c.readResponse()), std::string(tc.version) + " 204 No Content\r\n" + std::string(kCors) +
                                            "Date: <date>\r\nConnection: close\r\n\r\n");
    wire::expectLingeringClose(c, 300ms);
  }
}

TEST(WireFraming, StalledReaderIsCutOffAtTheWriteDeadline) {
  auto settings = wire::echoSettings();
  // Long enough for the handler to read and encode 6 MiB in a debug build.
  settings.writeTimeout = 1000ms;
  TestServer server(settings);
  Client c(server.port());
  // A 6 MiB reply is more than the socket buffers of both ends hold while
  // the client is not reading. Plain bytes keep the handler quick.
  const std::string payload(6 << 20, 'a');
  std::string doc =
      echoDoc("POST", "/echo", {{"Content-Length", std::to_string(payload.size())}}, c.localPort(), payload);
  std::string body = chunkedBody(doc);

  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n\r\n" +
         payload);
  auto sent = std::chrono::steady_clock::now();
  // The reply has begun; from here on the client reads nothing until well
  // past the deadline.
  std::string got = c.readOnce(settings.writeTimeout);
  ASSERT_FALSE(got.empty()) << "no reply before the write deadline";
  std::this_thread::sleep_until(sent + settings.writeTimeout + 500ms);
  got += c.readToEnd();
  EXPECT_TRUE(c.closedByPeer(0ms));

  size_t headEnd = got.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_EQ(masked(got.substr(0, headEnd + 4)), echoReply("Transfer-Encoding: chunked\r\n", ""));
  // What follows is the start of the one chunk, cut short. (Compared
  // without masking: the text is megabytes long.)
  std::string rest = got.substr(headEnd + 4);
  size_t stamp = rest.find("\"timestamp\":");
  ASSERT_NE(stamp, std::string::npos);
  rest.replace(stamp + 12, kStamp.size(), kStamp);
  EXPECT_LT(rest.size(), body.size());
  EXPECT_TRUE(rest == body.substr(0, rest.size())) << "the first " << rest.size() << " bytes differ";
}

TEST(WireFraming, PipelinedRequestsAreAnsweredInOrder) {
  TestServer server;
  Client c(server.port());
  // The POST's body must end where the next request begins.
  c.send(requestBytes("GET", "/echo", "HTTP/1.1", {}) +
         requestBytes("POST", "/api/echo", "HTTP/1.1", {{"Content-Length", "2"}}) + "hi" +
         requestBytes("GET", "/", "HTTP/1.1", {}));
  const std::vector<std::string> docs = {
      echoDoc("GET", "/echo", {}, c.localPort()),
      echoDoc("POST", "/api/echo", {{"Content-Length", "2"}}, c.localPort(), "hi"),
      echoDoc("GET", "/", {}, c.localPort()),
  };
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc);
    EXPECT_EQ(masked(c.readResponse()), echoReply(contentLength(doc.size()), doc));
  }
  EXPECT_EQ(c.readFor(100ms), "");
}

// A close with input left unread makes the kernel reset the connection,
// and the reset throws away reply bytes still on their way. Here the reply
// is about 600 KB, far more than the socket buffers hold at once, so a
// reset would cut it short. Each case goes several rounds: whether it does
// depends on timing.
TEST(WireFraming, CloseAfterAReplyWithInputUnreadLosesNoReplyBytes) {
  struct Case {
    const char* name;
    const char* version;
    Fields headers;
    std::string after;  // sent with the request, after its body
    std::string serverLines;
  };
  const std::string quotes(300000, '"');
  const Fields length = {{"Content-Length", std::to_string(quotes.size())}};
  Fields closing = length;
  closing.emplace_back("Connection", "close");
  const std::string chunkedClose = "Connection: close\r\nTransfer-Encoding: chunked\r\n";
  const std::vector<Case> cases = {
      {"stray line end", "HTTP/1.1", closing, "\r\n", chunkedClose},
      {"pipelined request", "HTTP/1.1", closing, std::string(wire::kGetEcho), chunkedClose},
      {"64 KiB more", "HTTP/1.1", closing, std::string(64 << 10, 'x'), chunkedClose},
      {"HTTP/1.0 stray line end", "HTTP/1.0", length, "\r\n", ""},
  };
  std::string escaped;
  for (size_t i = 0; i < quotes.size(); ++i) escaped += "\\\"";
  TestServer server;
  for (const auto& tc : cases) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(std::string(tc.name) + ", round " + std::to_string(round));
      Client c(server.port());
      const std::string doc = echoDoc("POST", "/echo", tc.headers, c.localPort(), escaped);
      const bool http11 = std::string_view(tc.version) == "HTTP/1.1";
      const std::string want =
          echoReply(tc.serverLines, http11 ? chunkedBody(doc) : doc, std::string(tc.version) + " 200 OK");
      // Sent beside the reading, so neither side waits on a full buffer.
      std::thread sender(
          [&] { c.send(requestBytes("POST", "/echo", tc.version, tc.headers) + quotes + tc.after); });
      std::string reply = c.readResponse(false, 5000ms);
      const bool ended = c.closedByPeer(2000ms);
      sender.join();
      const std::string got = masked(reply);
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want) << "the reply differs from the echo";
      EXPECT_TRUE(ended);
      EXPECT_FALSE(c.wasReset());
    }
  }
}

}  // namespace
