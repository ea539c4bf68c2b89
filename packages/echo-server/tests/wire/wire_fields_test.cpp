// How the request's fields, body and query reach the echo, end to end: the
// bytes a client sends and the exact reply it gets back.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "wire/wire_client.hpp"

namespace {

using namespace std::chrono_literals;
using wire::Client;
using wire::contentLengthOf;
using wire::echoReply;
using wire::masked;
using wire::maskedDoc;
using wire::TestServer;

// Sends `request` on a new connection and returns the reply, unmasked.
std::string roundTrip(const TestServer& server, std::string_view request) {
  Client c(server.port());
  c.send(request);
  return c.readResponse();
}

// Checks one GET of `target` with the given header lines against the echo
// members it should produce.
void expectEcho(const TestServer& server, std::string_view target, std::string_view headerLines,
                std::string_view members) {
  std::string reply = roundTrip(
      server, "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(headerLines) + "\r\n");
  EXPECT_EQ(masked(reply), echoReply(contentLengthOf(reply), maskedDoc(members))) << target << "\n"
                                                                                  << headerLines;
}

TEST(WireFields, OnlyHostGivesEmptyHeaders) {
  TestServer server;
  expectEcho(server, "/echo", "",
             "\"method\":\"GET\",\"url\":\"/echo\",\"path\":\"/echo\",\"headers\":{},\"query\":{}");
}

TEST(WireFields, ChunkedBodyIsDecodedWithoutFramingHeaders) {
  TestServer server;
  Client c(server.port());
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n");
  c.send("2\r\nhe\r\n");
  std::this_thread::sleep_for(20ms);
  c.send("3\r\nllo\r\n");
  std::this_thread::sleep_for(20ms);
  c.send("0\r\nX-Sum: 5\r\n\r\n");
  std::string reply = c.readResponse();
  EXPECT_EQ(masked(reply),
            echoReply(contentLengthOf(reply),
                      maskedDoc("\"method\":\"POST\",\"url\":\"/echo\",\"path\":\"/echo\",\"headers\":{},"
                                "\"query\":{},\"body\":\"hello\"")));
  // The connection stays usable: the chunked body was read to its end.
  EXPECT_TRUE(wire::servesGet(c));
}

TEST(WireFields, ChunkedBodyHidesADeclaredLength) {
  TestServer server;
  std::string reply =
      roundTrip(server,
                "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n"
                "X-Kept: 1\r\n\r\n2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n");
  EXPECT_EQ(masked(reply),
            echoReply(contentLengthOf(reply),
                      maskedDoc("\"method\":\"POST\",\"url\":\"/echo\",\"path\":\"/echo\","
                                "\"headers\":{\"X-Kept\":\"1\"},\"query\":{},\"body\":\"hello\"")));
}

TEST(WireFields, RepeatedHeaderValuesAreJoinedInArrivalOrder) {
  TestServer server;
  expectEcho(server, "/echo", "X-Tag: a\r\nAccept: */*\r\nX-Tag: b\r\n",
             "\"method\":\"GET\",\"url\":\"/echo\",\"path\":\"/echo\","
             "\"headers\":{\"Accept\":\"*/*\",\"X-Tag\":\"a, b\"},\"query\":{}");
}

TEST(WireFields, PragmaNoCacheAddsCacheControl) {
  TestServer server;
  const std::string prefix = "\"method\":\"GET\",\"url\":\"/echo\",\"path\":\"/echo\",";
  expectEcho(server, "/echo", "Pragma: no-cache\r\n",
             prefix + "\"headers\":{\"Cache-Control\":\"no-cache\",\"Pragma\":\"no-cache\"},\"query\":{}");
  // An existing Cache-Control is left alone.
  expectEcho(server, "/echo", "Pragma: no-cache\r\nCache-Control: max-age=0\r\n",
             prefix + "\"headers\":{\"Cache-Control\":\"max-age=0\",\"Pragma\":\"no-cache\"},\"query\":{}");
  // Only a first value of exactly "no-cache" counts.
  expectEcho(server, "/echo", "Pragma: No-Cache\r\n",
             prefix + "\"headers\":{\"Pragma\":\"No-Cache\"},\"query\":{}");
  expectEcho(server, "/echo", "Pragma: no-cache, x\r\n",
             prefix + "\"headers\":{\"Pragma\":\"no-cache, x\"},\"query\":{}");
  expectEcho(server, "/echo", "Pragma: x\r\nPragma: no-cache\r\n",
             prefix + "\"headers\":{\"Pragma\":\"x, no-cache\"},\"query\":{}");
}

TEST(WireFields, AbsoluteFormKeepsTheWholeTargetInUrl) {
  TestServer server;
  std::string reply =
      roundTrip(server, "GET http://127.0.0.1:1234/p%20q?x=1 HTTP/1.1\r\nHost: 127.0.0.1:1234\r\n\r\n");
  EXPECT_EQ(masked(reply),
            echoReply(contentLengthOf(reply),
                      maskedDoc("\"method\":\"GET\",\"url\":\"http://127.0.0.1:1234/p%20q?x=1\","
                                "\"path\":\"/p q\",\"headers\":{},\"query\":{\"x\":\"1\"}")));
}

TEST(WireFields, PathIsDecodedAndUrlIsVerbatim) {
  TestServer server;
  expectEcho(server, "/hello%20world?q=%41", "",
             "\"method\":\"GET\",\"url\":\"/hello%20world?q=%41\",\"path\":\"/hello world\",\"headers\":{},"
             "\"query\":{\"q\":\"A\"}");
  // "%2F" becomes "/" and "+" stays "+" in the path.
  expectEcho(server, "/a%2Fb+c", "",
             "\"method\":\"GET\",\"url\":\"/a%2Fb+c\",\"path\":\"/a/b+c\",\"headers\":{},\"query\":{}");
}

TEST(WireFields, NamesAreCanonicalAndValuesTrimmed) {
  TestServer server;
  expectEcho(
      server, "/echo",
      "x-custom-id:   abc-123 \t\r\nWWW-Authenticate: w\r\ncontent-md5:m\r\nX-Tab: a\tb\r\nX-Empty:\r\n",
      "\"method\":\"GET\",\"url\":\"/echo\",\"path\":\"/echo\",\"headers\":{\"Content-Md5\":\"m\","
      "\"Www-Authenticate\":\"w\",\"X-Custom-Id\":\"abc-123\",\"X-Empty\":\"\",\"X-Tab\":\"a\\tb\"},"
      "\"query\":{}");
}

TEST(WireFields, ContinuationLineIsJoinedWithOneSpace) {
  TestServer server;
  expectEcho(server, "/echo", "X-Long: first\r\n   second\r\n\tthird \r\nX-Next: n\r\n",
             "\"method\":\"GET\",\"url\":\"/echo\",\"path\":\"/echo\","
             "\"headers\":{\"X-Long\":\"first second third\",\"X-Next\":\"n\"},\"query\":{}");
}

TEST(WireFields, EqualContentLengthLinesArriveAsOneValue) {
  TestServer server;
  std::string reply = roundTrip(
      server, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(masked(reply),
            echoReply(contentLengthOf(reply),
                      maskedDoc("\"method\":\"POST\",\"url\":\"/echo\",\"path\":\"/echo\","
                                "\"headers\":{\"Content-Length\":\"3\"},\"query\":{},\"body\":\"abc\"")));
}

TEST(WireFields, MalformedPathEscapeIsRefused) {
  TestServer server;
  for (std::string target : {"/a%zz", "/a%2", "/%", "/a%zz?q=1"}) {
    Client c(server.port());
    c.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.readToEnd(), wire::refusal("400 Bad Request")) << target;
    EXPECT_TRUE(c.closedByPeer(0ms)) << target;
  }
}

TEST(WireFields, TransferEncodingIsIgnoredOnHttp10) {
  TestServer server;
  Client c(server.port());
  c.send("POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nhello");
  std::string reply = c.readResponse();
  EXPECT_EQ(masked(reply),
            echoReply(contentLengthOf(reply),
                      maskedDoc("\"method\":\"POST\",\"url\":\"/echo\",\"path\":\"/echo\","
                                "\"headers\":{\"Content-Length\":\"5\"},\"query\":{},\"body\":\"hello\""),
                      "HTTP/1.0 200 OK"));
  EXPECT_TRUE(c.closedByPeer());
}

TEST(WireFields, ExpectStaysAmongTheHeaders) {
  TestServer server;
  Client c(server.port());
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(c.readResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("hi");
  std::string reply = c.readResponse();
  EXPECT_EQ(
      masked(reply),
      echoReply(contentLengthOf(reply),
                maskedDoc("\"method\":\"POST\",\"url\":\"/echo\",\"path\":\"/echo\","
                          "\"headers\":{\"Content-Length\":\"2\",\"Expect\":\"100-continue\"},\"query\":{},"
                          "\"body\":\"hi\"")));
}

TEST(WireFields, QueryIsParsedWithAmpersandAsTheOnlySeparator) {
  TestServer server;
  expectEcho(
      server, "/echo?a=1&a=2&b&=c&&d=%zz&e=x+y%21", "",
      "\"method\":\"GET\",\"url\":\"/echo?a=1\\u0026a=2\\u0026b\\u0026=c\\u0026\\u0026d=%zz\\u0026e=x+y%21\","
      "\"path\":\"/echo\",\"headers\":{},\"query\":{\"\":\"c\",\"a\":\"1, 2\",\"b\":\"\",\"e\":\"x y!\"}");
  expectEcho(server, "/echo?x=1;y=2&z=3", "",
             "\"method\":\"GET\",\"url\":\"/echo?x=1;y=2\\u0026z=3\",\"path\":\"/echo\",\"headers\":{},"
             "\"query\":{\"z\":\"3\"}");
  // A bare "?" leaves an empty query.
  expectEcho(server, "/echo?", "",
             "\"method\":\"GET\",\"url\":\"/echo?\",\"path\":\"/echo\",\"headers\":{},\"query\":{}");
}

TEST(WireFields, QueryOfMoreThanTenThousandSegmentsIsNotParsed) {
  TestServer server;
  // 9,999 "&" give 10,000 segments: parsed. One more "&" and nothing is.
  for (auto [ampersands, query] :
       {std::pair{9999, "\"query\":{\"k\":\"v\"}"}, std::pair{10000, "\"query\":{}"}}) {
    Client c(server.port());
    c.send("GET /echo?" + std::string(ampersands, '&') + "k=v HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string reply = c.readResponse();
    EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << ampersands;
    EXPECT_NE(reply.find(query), std::string::npos) << ampersands;
  }
}

// Broken chunked framing ends the body: the echo shows what arrived, and
// nothing after the break is read as a request.
TEST(WireFields, MalformedChunkedBodyEchoesWhatArrivedAndCloses) {
  struct Case {
    const char* name;
    std::string body;
    std::string echoed;
  };
  const Case cases[] = {
      {"bad chunk size", "2\r\nhe\r\nzz\r\n", "he"},
      {"a request line where a trailer field belongs",
       "5\r\nhello\r\n0\r\nGET /echo?second=1 HTTP/1.1\r\nHost: x\r\n\r\n", "hello"},
  };
  TestServer server;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(server.port());
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + tc.body);
    std::string reply = c.readResponse();
    EXPECT_EQ(masked(reply), echoReply(contentLengthOf(reply) + "Connection: close\r\n",
                                       maskedDoc("\"method\":\"POST\",\"url\":\"/echo\",\"path\":\"/echo\","
                                                 "\"headers\":{},\"query\":{},\"body\":\"" +
                                                 tc.echoed + "\"")));
    EXPECT_EQ(c.readToEnd(), "");
    EXPECT_TRUE(c.closedByPeer(0ms));
  }
}

TEST(WireFields, BodyCutShortIsEchoedAsItArrived) {
  TestServer server;
  Client c(server.port());
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhello");
  c.shutdownWrite();
  std::string reply = c.readResponse();
  EXPECT_EQ(masked(reply),
            echoReply(contentLengthOf(reply) + "Connection: close\r\n",
                      maskedDoc("\"method\":\"POST\",\"url\":\"/echo\",\"path\":\"/echo\","
                                "\"headers\":{\"Content-Length\":\"10\"},\"query\":{},\"body\":\"hello\"")));
  EXPECT_TRUE(c.closedByPeer());
}

}  // namespace
