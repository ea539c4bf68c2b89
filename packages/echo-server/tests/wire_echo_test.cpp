// The echo and the preflight, end to end, byte for byte.
#include <gtest/gtest.h>

#include "wire_client.hpp"

namespace {

using wire::Client;
using wire::kCors;
using wire::masked;
using wire::TestServer;

// The expected echo reply in masked form. The length is passed in apart from the document, because
// the placeholders in the document differ in size from the real values they replace.
std::string echoReply(std::string_view length, std::string_view doc) {
  return "HTTP/1.1 200 OK\r\n" + std::string(kCors) + "Content-Type: application/json\r\nDate: <date>\r\n" +
         "Content-Length: " + std::string(length) + "\r\n\r\n" + std::string(doc);
}

TEST(WireEcho, PostIsEchoedByteForByte) {
  TestServer server;
  Client c(server.port());
  c.send("POST /echo?a=1&a=2 HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi");
  std::string doc =
      "{\"timestamp\":<ts>,\"method\":\"POST\",\"url\":\"/echo?a=1\\u0026a=2\",\"path\":\"/echo\","
      "\"headers\":{\"Content-Length\":\"2\",\"Content-Type\":\"text/plain\"},\"query\":{\"a\":\"1, 2\"},"
      "\"body\":\"hi\",\"clientIp\":\"127.0.0.1:<port>\"}\n";
  std::string reply = c.readResponse();
  // The length is of the real document, whose timestamp and port vary.
  size_t bodySize = reply.size() - (reply.find("\r\n\r\n") + 4);
  // The size comes from the raw reply, so this checks the head and the masked body, not the length
  // against an independent count.
  EXPECT_EQ(masked(reply), echoReply(std::to_string(bodySize), doc));
  // Masking hides the port, so the raw reply is searched for the client's own.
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
  c.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  // Fifteen characters are just the status line, "HTTP/1.1 200 OK".
  EXPECT_EQ(c.readResponse().substr(0, 15), "HTTP/1.1 200 OK");
}

// The method is echoed in the case it was sent, and the reply still carries the CORS headers.
TEST(WireEcho, LowerCaseOptionsIsEchoed) {
  TestServer server;
  Client c(server.port());
  c.send("options /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string reply = masked(c.readResponse());
  EXPECT_NE(reply.find("\"method\":\"options\""), std::string::npos) << reply;
  EXPECT_NE(reply.find(kCors), std::string::npos);
}

}  // namespace
