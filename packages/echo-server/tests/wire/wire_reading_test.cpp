// Reading requests off the wire: the server's own refusals, the head limit,
// the read and write deadlines, the versions served, and the replies the
// server makes without the route table ("OPTIONS *", "Expect", a handler
// that throws).
#include <gtest/gtest.h>

#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "echo/routes.hpp"
#include "server/body_store.hpp"
#include "server/request.hpp"
#include "server/response_writer.hpp"
#include "server/socket_io.hpp"
#include "wire/wire_client.hpp"

namespace {

using namespace std::chrono_literals;
using wire::Client;
using wire::contentLengthOf;
using wire::echoReply;
using wire::kCors;
using wire::masked;
using wire::refusal;
using wire::TestServer;

constexpr size_t kHeadLimit = (1 << 20) + 4096;

const std::string kBadRequest = refusal("400 Bad Request");

// The echo document with the varying members masked; the path is the URL.
std::string doc(std::string_view method, std::string_view url, std::string_view headers,
                std::string_view body = "") {
  std::string members = "\"method\":\"" + std::string(method) + "\",\"url\":\"" + std::string(url) +
                        "\",\"path\":\"" + std::string(url) + "\",\"headers\":" + std::string(headers) +
                        ",\"query\":{}";
  if (!body.empty()) members += ",\"body\":\"" + std::string(body) + "\"";
  return wire::maskedDoc(members);
}

// Collects the log lines of a server whose settings went through into();
// declare it before the server so that it outlasts the server's threads.
class LogCapture {
 public:
  http::ServerSettings into(http::ServerSettings settings) {
    settings.logSink = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    return settings;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// What a log line says after the logger's local time ("2026/12/15 10:00:00 "),
// or a note that the time is missing.
std::string_view logMessage(std::string_view line) {
  constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  if (line.size() < kShape.size()) return "<no time>";
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool ok = kShape[i] == '0' ? line[i] >= '0' && line[i] <= '9' : line[i] == kShape[i];
    if (!ok) return "<no time>";
  }
  return line.substr(kShape.size());
}

// A request head of exactly `size` bytes, padded out by one header.
std::string headOfSize(std::string_view requestLine, size_t size) {
  std::string head = std::string(requestLine) + "\r\nHost: x\r\nX-Fill: ";
  head.append(size - head.size() - 4, 'f');
  return head + "\r\n\r\n";
}

struct RefusalCase {
  const char* name;
  std::string request;
  std::string reply;
  bool halfClose = false;  // the client ends its side after the bytes
};

TEST(WireReading, RefusalsAreExactAndCloseTheConnection) {
  const std::string versionRefused = refusal("505 HTTP Version Not Supported: unsupported protocol version");
  const std::string noHost = refusal("400 Bad Request: missing required Host header");
  const std::string badHost = refusal("400 Bad Request: malformed Host header");
  const std::string badName = refusal("400 Bad Request: invalid header name");
  const std::string badValue = refusal("400 Bad Request: invalid header value");
  const std::string badCoding = refusal("501 Not Implemented", "Unsupported transfer encoding");
  const RefusalCase cases[] = {
      {"one space in the request line", "GET /HTTP/1.1\r\nHost: x\r\n\r\n", kBadRequest},
      {"method not a token", "G(T / HTTP/1.1\r\nHost: x\r\n\r\n", kBadRequest},
      {"version HTTP/1.x", "GET / HTTP/1.x\r\nHost: x\r\n\r\n", kBadRequest},
      {"version HTTP/11", "GET / HTTP/11\r\nHost: x\r\n\r\n", kBadRequest},
      {"version in lower case", "GET / http/1.1\r\nHost: x\r\n\r\n", kBadRequest},
      {"space after the version", "GET / HTTP/1.1 \r\nHost: x\r\n\r\n", kBadRequest},
      {"relative target", "GET a HTTP/1.1\r\nHost: x\r\n\r\n", kBadRequest},
      {"header line without colon", "GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", kBadRequest},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", kBadRequest},
      {"Content-Length not decimal", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
       kBadRequest},
      {"Content-Length empty", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n", kBadRequest},
      {"two different Content-Length values",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", kBadRequest},
      {"connection ends in the head", "GET / HTTP/1.1\r\nHost: x\r\n", kBadRequest, true},
      {"connection ends in the request line", "GET / HT", kBadRequest, true},
      {"HTTP/2.0 other than the preface", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", versionRefused},
      {"PRI with a path", "PRI / HTTP/2.0\r\nHost: x\r\n\r\n", versionRefused},
      {"HTTP/3.0", "GET / HTTP/3.0\r\nHost: x\r\n\r\n", versionRefused},
      {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: x\r\n\r\n", versionRefused},
      {"version checked before Host", "GET / HTTP/2.0\r\n\r\n", versionRefused},
      {"HTTP/1.1 without Host", "GET /echo HTTP/1.1\r\n\r\n", noHost},
      {"HTTP/1.5 without Host", "GET /echo HTTP/1.5\r\n\r\n", noHost},
      {"missing Host checked before header values", "GET / HTTP/1.1\r\nX: a\x01\r\n\r\n", noHost},
      {"space in Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", badHost},
      {"byte 0x80 in Host", "GET / HTTP/1.1\r\nHost: a\x80\r\n\r\n", badHost},
      {"Host checked before header values", "GET / HTTP/1.1\r\nX: a\x01\r\nHost: a b\r\n\r\n", badHost},
      {"space in a header name", "GET / HTTP/1.1\r\nHost: x\r\nBad Name: x\r\n\r\n", badName},
      {"parenthesis in a header name", "GET / HTTP/1.1\r\nHost: x\r\nX(y): z\r\n\r\n", badName},
      {"byte 0x01 in a header value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\x01z\r\n\r\n", badValue},
      {"byte 0x7f in a header value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\x7fz\r\n\r\n", badValue},
      {"Transfer-Encoding gzip", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", badCoding},
      {"Transfer-Encoding gzip, chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", badCoding},
      {"two Transfer-Encoding lines",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       badCoding},
  };
  LogCapture log;
  TestServer server(log.into(wire::echoSettings()));
  for (const RefusalCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(server.port());
    c.send(tc.request);
    if (tc.halfClose) c.shutdownWrite();
    EXPECT_EQ(c.readToEnd(3s), tc.reply);
    EXPECT_TRUE(c.closedByPeer(0ms));
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

// Heads the server serves although they look odd.
TEST(WireReading, UnusualHeadsAreServed) {
  struct Case {
    const char* name;
    std::string request;
    std::string statusLine;
    std::string inDoc;
  };
  const Case cases[] = {
      {"empty Host", "GET /echo HTTP/1.1\r\nHost:\r\n\r\n", "HTTP/1.1 200 OK", "\"headers\":{}"},
      {"IPv6 Host with port", "GET /echo HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "HTTP/1.1 200 OK",
       "\"headers\":{}"},
      {"tab in a header value", "GET /echo HTTP/1.1\r\nHost: x\r\nX: a\tb\r\n\r\n", "HTTP/1.1 200 OK",
       "\"headers\":{\"X\":\"a\\tb\"}"},
      {"two equal Content-Length values",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.1 200 OK", "\"body\":\"hi\""},
      {"chunked in capitals",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: CHUNKED\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK", "\"body\":\"hi\""},
  };
  TestServer server;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(server.port());
    c.send(tc.request);
    std::string reply = masked(c.readResponse());
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), tc.statusLine);
    EXPECT_NE(reply.find(tc.inDoc), std::string::npos) << reply;
  }
}

TEST(WireReading, ConnectNeedsNoHost) {
  TestServer server;
  Client c(server.port());
  c.send("CONNECT example.com:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(masked(c.readResponse()),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
            "nosniff\r\n"
            "Date: <date>\r\nContent-Length: 19\r\n\r\n404 page not found\n");
}

TEST(WireReading, HeadAtTheLimitIsServed) {
  TestServer server;
  Client c(server.port());
  c.send(headOfSize("OPTIONS * HTTP/1.1", kHeadLimit));
  EXPECT_EQ(masked(c.readResponse()), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
  c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(masked(c.readResponse()), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
}

TEST(WireReading, HeadOverTheLimitGets431AndALingeringClose) {
  TestServer server;
  Client c(server.port());
  c.send(headOfSize("OPTIONS * HTTP/1.1", kHeadLimit + 1));
  // The server shuts down its sending side: the reply ends with EOF.
  EXPECT_EQ(c.readToEnd(3s), refusal("431 Request Header Fields Too Large"));
  ASSERT_TRUE(c.closedByPeer(0ms));
  // More bytes are read and thrown away; 500 ms of silence later the
  // server closes, without a reset, so a write after that meets a reset.
  // (Where the hang-up is seen by writing, the wait for it writes too.)
  c.send("more");
  EXPECT_FALSE(c.hungUp(300ms));
  std::this_thread::sleep_for(800ms);
  c.send("late");
  EXPECT_TRUE(c.hungUp(3s));
}

class WireDeadlines : public ::testing::Test {
 protected:
  static http::ServerSettings shortDeadlines() {
    http::ServerSettings s = wire::echoSettings();
    s.readTimeout = 400ms;
    // Longer than the read timeout, so a reply made when the body times out
    // still fits in its own deadline.
    s.writeTimeout = 800ms;
    return s;
  }

  // The connection is left alone for a while, then closed without a reply.
  static void expectClosedAfterWait(Client& c) {
    EXPECT_FALSE(c.closedByPeer(150ms));
    EXPECT_TRUE(c.closedByPeer(3s));
    EXPECT_EQ(c.readToEnd(0ms), "");
  }

  LogCapture log_;
  TestServer server_{log_.into(shortDeadlines())};
};

TEST_F(WireDeadlines, SilentClientIsClosedWithoutReply) {
  Client c(server_.port());
  expectClosedAfterWait(c);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});
}

TEST_F(WireDeadlines, SlowHeadIsClosedWithoutReply) {
  Client c(server_.port());
  c.send("GET /echo HTTP/1.1\r\nHost: x\r\n");
  // Every line arrives well within the timeout; the head as a whole does not.
  for (int i = 0; i < 20 && !c.closedByPeer(100ms); ++i) c.send("X-Slow: 1\r\n");
  EXPECT_TRUE(c.closedByPeer(0ms));
  EXPECT_EQ(c.readToEnd(0ms), "");
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});
}

TEST_F(WireDeadlines, IdleConnectionIsClosedWithoutReply) {
  Client c(server_.port());
  EXPECT_TRUE(wire::servesGet(c));
  expectClosedAfterWait(c);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});
}

TEST_F(WireDeadlines, NextRequestTimeCountsFromItsFirstBytes) {
  Client c(server_.port());
  EXPECT_TRUE(wire::servesGet(c));
  // 300 ms idle, then a head that takes 250 ms: late if counted from the
  // previous reply, in time when counted from the new request's start.
  std::this_thread::sleep_for(300ms);
  c.send("GET /echo HTTP/1.1\r\n");
  std::this_thread::sleep_for(250ms);
  c.send("Host: x\r\n\r\n");
  EXPECT_TRUE(wire::readsGetEcho(c));
}

TEST_F(WireDeadlines, LateBodyIsEchoedAsFarAsItCameAndTheConnectionCloses) {
  Client c(server_.port());
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  std::string reply = c.readResponse();
  EXPECT_EQ(masked(reply), echoReply(contentLengthOf(reply) + "Connection: close\r\n",
                                     doc("POST", "/echo", "{\"Content-Length\":\"10\"}", "abc")));
  EXPECT_TRUE(c.closedByPeer(3s));
}

// What a handler's read or write ends with when a deadline cuts it short:
// the deadline that passed, by name. "/read" replies with what reading the
// body ended with; "/write" writes until a write fails, and keeps the error.
struct DeadlineSeen {
  std::mutex mutex;
  std::error_code writeEnded;
};

base::Task<void> deadlineCase(http::ResponseWriter& w, http::Request& r, DeadlineSeen& seen) {
  if (r.rawPath == "/write") {
    const std::string block(64 << 10, 'w');
    std::error_code ec;
    while (!ec) ec = co_await w.write(block);
    std::lock_guard lock(seen.mutex);
    seen.writeEnded = ec;
    co_return;
  }
  http::StoredBody body(r.body.store());
  const std::error_code ec = co_await r.body.readAll(body);
  w.header().setLiteral("Content-Type", "text/plain");
  co_await w.write(std::string(ec.category().name()) + " " + std::to_string(ec.value()));
}

TEST(WireDeadlinesNamed, HandlerIsToldWhichDeadlinePassed) {
  DeadlineSeen seen;
  http::ServerSettings settings = wire::echoSettings();
  settings.readTimeout = 400ms;
  settings.writeTimeout = 800ms;
  settings.handler = [&seen](http::ResponseWriter& w, http::Request& r) { return deadlineCase(w, r, seen); };
  TestServer server(settings);

  {
    Client c(server.port());
    c.send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    const std::string expected = std::string(http::deadlineCategory().name()) + " " +
                                 std::to_string(static_cast<int>(http::DeadlinePassed::Body));
    const std::string reply = c.readResponse();
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), expected);
    EXPECT_TRUE(c.closedByPeer(3s));
  }
  {
    // The client reads nothing until well past the write deadline: the
    // socket buffers fill and the reply stalls until it passes.
    Client c(server.port());
    c.send("GET /write HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(settings.writeTimeout + 700ms);
    {
      std::lock_guard lock(seen.mutex);
      EXPECT_EQ(seen.writeEnded, make_error_code(http::DeadlinePassed::Write));
    }
    EXPECT_TRUE(c.closedByPeer(5s));
  }
}

TEST(WireReading, Http10IsServedAs10WithoutHost) {
  TestServer server;
  Client c(server.port());
  c.send("GET /echo HTTP/1.0\r\n\r\n");
  std::string reply = c.readResponse();
  EXPECT_EQ(masked(reply), echoReply(contentLengthOf(reply), doc("GET", "/echo", "{}"), "HTTP/1.0 200 OK"));
  EXPECT_TRUE(c.closedByPeer(3s));
}

TEST(WireReading, MinorVersionsAbove1AreServedAs11) {
  TestServer server;
  Client c(server.port());
  for (int i = 0; i < 2; ++i) {
    c.send("GET /echo HTTP/1.5\r\nHost: x\r\n\r\n");
    std::string reply = c.readResponse();
    EXPECT_EQ(masked(reply), echoReply(contentLengthOf(reply), doc("GET", "/echo", "{}")));
  }
}

TEST(WireReading, Http2PrefaceGetsTheMultiplexer400AndClose) {
  TestServer server;
  Client c(server.port());
  c.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  EXPECT_EQ(masked(c.readToEnd(3s)),
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(c.closedByPeer(0ms));
}

TEST(WireReading, LineEndsAfterAPostAreSkipped) {
  struct Case {
    const char* name;
    std::string first;
    std::string between;
    bool secondServed;
  };
  const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi";
  const Case cases[] = {
      {"CRLF after POST", post, "\r\n", true},
      {"four LF after POST", post, "\n\n\n\n", true},
      {"six bytes after POST: two are left", post, "\r\n\r\n\r\n", false},
      {"CRLF after GET", "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n", "\r\n", false},
  };
  TestServer server;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(server.port());
    c.send(tc.first + tc.between + "GET /echo?n=2 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.readResponse().substr(0, 15), "HTTP/1.1 200 OK");
    std::string second = c.readResponse();
    if (tc.secondServed) {
      EXPECT_NE(masked(second).find("\"url\":\"/echo?n=2\""), std::string::npos) << second;
    } else {
      EXPECT_EQ(second, kBadRequest);
      EXPECT_TRUE(c.closedByPeer(0ms));
    }
  }
}

// "OPTIONS *" reads up to 4,096 bytes of a body before it answers, so an
// announced body gets its "100 Continue" like any other.
TEST(WireReading, OptionsStarIsAnsweredByTheServer) {
  struct Case {
    size_t bodySize;
    bool expectContinue;
    bool closes;
  };
  const Case cases[] = {{0, false, false},   {100, false, false}, {4096, false, false}, {4097, false, true},
                        {5000, false, true}, {100, true, false},  {5000, true, true}};
  TestServer server;
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.bodySize) + (tc.expectContinue ? " with 100-continue" : ""));
    Client c(server.port());
    std::string request = "OPTIONS * HTTP/1.1\r\nHost: x\r\n";
    if (tc.bodySize) request += "Content-Length: " + std::to_string(tc.bodySize) + "\r\n";
    if (tc.expectContinue) {
      c.send(request + "Expect: 100-continue\r\n\r\n");
      EXPECT_EQ(c.readResponse(false, 3s), "HTTP/1.1 100 Continue\r\n\r\n");
      c.send(std::string(tc.bodySize, 'b'));
    } else {
      c.send(request + "\r\n" + std::string(tc.bodySize, 'b'));
    }
    std::string reply = masked(c.readResponse());
    if (tc.closes) {
      EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
      EXPECT_TRUE(c.closedByPeer(3s));
    } else {
      EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
      EXPECT_TRUE(wire::servesGet(c));
    }
  }
}

TEST(WireReading, UnknownExpectationGets417AndClose) {
  struct Case {
    std::string request;
    std::string statusLine;
  };
  const Case cases[] = {
      {"GET /echo HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n", "HTTP/1.1 417 Expectation Failed"},
      {"GET /echo HTTP/1.0\r\nExpect: something\r\n\r\n", "HTTP/1.0 417 Expectation Failed"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continuex\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.1 417 Expectation Failed"},
  };
  TestServer server;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    Client c(server.port());
    c.send(tc.request);
    EXPECT_EQ(masked(c.readToEnd(3s)),
              tc.statusLine + "\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(c.closedByPeer(0ms));
  }
}

TEST(WireReading, ContinueComesBeforeTheBodyIsSent) {
  TestServer server;
  Client c(server.port());
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(c.readResponse(false, 3s), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("hello");
  std::string reply = c.readResponse();
  EXPECT_EQ(masked(reply), echoReply(contentLengthOf(reply),
                                     doc("POST", "/echo",
                                         "{\"Content-Length\":\"5\",\"Expect\":\"100-Continue\"}", "hello")));
  // The body was read to its end, so the connection is kept.
  EXPECT_TRUE(wire::servesGet(c));
}

TEST(WireReading, NoContinueWithoutABodyOrOnHttp10) {
  struct Case {
    std::string request;
    std::string statusLine;
  };
  const Case cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"GET /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n", "HTTP/1.1 200 OK"},
      {"POST /echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.0 200 OK"},
  };
  TestServer server;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    Client c(server.port());
    c.send(tc.request);
    std::string reply = masked(c.readResponse());
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), tc.statusLine);
    EXPECT_NE(reply.find("\"Expect\":\"100-continue\""), std::string::npos) << reply;
  }
}

TEST(WireReading, PreflightExpectingContinueGetsNoneAndCloses) {
  TestServer server;
  Client c(server.port());
  c.send("OPTIONS /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(masked(c.readToEnd(3s)),
            "HTTP/1.1 204 No Content\r\n" + std::string(kCors) + "Date: <date>\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(c.closedByPeer(0ms));
}

TEST(WireReading, HandlerFailureIsLoggedAndOnlyItsConnectionCloses) {
  LogCapture log;
  http::ServerSettings settings = wire::echoSettings();
  settings.handler = [echo = echo::EchoRouter()](http::ResponseWriter& w,
                                                 http::Request& r) -> base::Task<void> {
    if (r.rawPath == "/boom") throw std::runtime_error("boom");
    co_await echo(w, r);
  };
  TestServer server(log.into(settings));

  Client kept(server.port());
  EXPECT_TRUE(wire::servesGet(kept));

  Client c(server.port());
  c.send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.readToEnd(3s), "");
  EXPECT_TRUE(c.closedByPeer(0ms));

  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The message, then whatever the logger adds after it.
  const std::string message = "http: panic serving 127.0.0.1:" + std::to_string(c.localPort()) + ": boom\n";
  EXPECT_EQ(logMessage(lines[0]).substr(0, message.size()), message) << lines[0];

  // A connection opened before the failure and one opened after are served.
  EXPECT_TRUE(wire::servesGet(kept));
  Client after(server.port());
  EXPECT_TRUE(wire::servesGet(after));
}

// Memory that runs out while a request is served: the client gets a
// refusal it can read if none of the reply had gone out, and nothing is
// logged (a log line would need memory too); other connections go on.
TEST(WireReading, RequestWithoutMemoryGets503AndOnlyItsConnectionCloses) {
  LogCapture log;
  http::ServerSettings settings = wire::echoSettings();
  settings.handler = [echo = echo::EchoRouter()](http::ResponseWriter& w,
                                                 http::Request& r) -> base::Task<void> {
    if (r.rawPath == "/full") throw std::bad_alloc();
    if (r.rawPath == "/full-after-head") {
      // Larger than the writer's buffer: it leaves at once.
      co_await w.write(std::string(8192, 'a'));
      throw std::bad_alloc();
    }
    co_await echo(w, r);
  };
  TestServer server(log.into(settings));
  Client kept(server.port());
  EXPECT_TRUE(wire::servesGet(kept));

  Client c(server.port());
  c.send("GET /full HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.readToEnd(3s), refusal("503 Service Unavailable: out of memory"));

  // Once the reply has begun, the connection just ends.
  Client late(server.port());
  late.send("GET /full-after-head HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string got = late.readToEnd(3s);
  EXPECT_EQ(got.find("503"), std::string::npos) << got;
  EXPECT_TRUE(late.closedByPeer(0ms));

  EXPECT_EQ(log.lines(), std::vector<std::string>{});
  EXPECT_TRUE(wire::servesGet(kept));
  Client after(server.port());
  EXPECT_TRUE(wire::servesGet(after));
}

}  // namespace
