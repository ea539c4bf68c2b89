// The echo and the preflight, end to end, byte for byte.
#include <gtest/gtest.h>

#include "wire/wire_client.hpp"

namespace {

using wire::Client;
using wire::kCors;
using wire::masked;
using wire::TestServer;

TEST(WireEcho, PostIsEchoedByteForByte) {
  TestServer server;
  Client c(server.port());
  c.send("POST /echo?a=1&a=2 HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi");
  std::string doc = wire::maskedDoc(
      "\"method\":\"POST\",\"url\":\"/echo?a=1\\u0026a=2\",\"path\":\"/echo\","
      "\"headers\":{\"Content-Length\":\"2\",\"Content-Type\":\"text/plain\"},\"query\":{\"a\":\"1, 2\"},"
      "\"body\":\"hi\"");
  std::string reply = c.readResponse();
  EXPECT_EQ(masked(reply), wire::echoReply(wire::contentLengthOf(reply), doc));
  EXPECT_NE(reply.find("\"clientIp\":\"127.0.0.1:" + std::to_string(c.localPort()) + "\""),
            std::string::npos);
}

TEST(WireEcho, PreflightGets204WithCorsOnly) {
  TestServer server;
  Client c(server.port());
  c.send(
      "OPTIONS /x/y HTTP/1.1\r\nHost: x\r\nOrigin: http://a\r\nAccess-Control-Request-Method: PUT\r\n\r\n");
  EXPECT_EQ(masked(c.readResponse()),
            "HTTP/1.1 204 No Content\r\n" + std::string(kCors) + "Date: <date>\r\n\r\n");
  // The connection stays open for the next request.
  EXPECT_TRUE(wire::servesGet(c));
}

TEST(WireEcho, LowerCaseOptionsIsEchoed) {
  TestServer server;
  Client c(server.port());
  c.send("options /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string reply = masked(c.readResponse());
  EXPECT_NE(reply.find("\"method\":\"options\""), std::string::npos) << reply;
  EXPECT_NE(reply.find(kCors), std::string::npos);
}

}  // namespace
