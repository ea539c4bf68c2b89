// The bound on what a request body may hold in memory: larger bodies are
// refused with 413 instead of being read, and the connection closes with a
// linger so the client can read the refusal.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "echo/handler.hpp"
#include "wire/wire_client.hpp"

namespace {

using namespace std::chrono_literals;
using wire::Client;
using wire::kCors;
using wire::masked;
using wire::TestServer;

const std::string kRefusal = "HTTP/1.1 413 Content Too Large\r\n" + std::string(kCors) +
                             "Connection: close\r\nContent-Type: application/json\r\nDate: <date>\r\n"
                             "Content-Length: 48\r\n\r\n"
                             "{\"error\":\"request body exceeds 33554432 bytes\"}\n";

http::ServerSettings lingering() {
  auto s = wire::echoSettings();
  s.lingerDelay = 300ms;
  return s;
}

TEST(WireLimits, DeclaredLengthOverTheBoundIsRefusedAtOnce) {
  TestServer server(lingering());
  Client c(server.port());
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(echo::kMaxBodyBytes + 1) +
         "\r\n\r\nsome of the body");
  // Nothing more is sent: the refusal must not wait for the body.
  EXPECT_EQ(masked(c.readResponse()), kRefusal);
  wire::expectLingeringClose(c, 300ms);
}

// wget and Python's httpx send the whole body before they read: the
// refusal waits in their receive buffer while the server throws the body
// away, and the close after it resets nothing.
TEST(WireLimits, ClientThatSendsTheWholeBodyFirstReadsTheRefusal) {
  TestServer server(lingering());
  Client c(server.port());
  const size_t length = echo::kMaxBodyBytes + 1;
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n");
  const std::string piece(1 << 20, 'a');
  for (size_t sent = 0; sent < length; sent += piece.size())
    c.send(std::string_view(piece).substr(0, length - sent));
  EXPECT_EQ(masked(c.readResponse()), kRefusal);
  EXPECT_TRUE(c.closedByPeer(3000ms));
}

TEST(WireLimits, ChunkedBodyIsRefusedWhenItPassesTheBound) {
  TestServer server(lingering());
  Client c(server.port());
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string chunk = "100000\r\n" + std::string(1 << 20, 'a') + "\r\n";  // 1 MiB
  for (size_t sent = 0; sent <= echo::kMaxBodyBytes; sent += 1 << 20) c.send(chunk);
  EXPECT_EQ(masked(c.readResponse()), kRefusal);
  EXPECT_TRUE(c.closedByPeer(3000ms));
}

TEST(WireLimits, BodyAtTheBoundIsEchoed) {
  // 32 MiB in and about as much out can outlast the usual deadlines where the
  // tests run under an emulator; what is tested here is the size.
  auto settings = wire::echoSettings();
  settings.readTimeout = 120s;
  settings.writeTimeout = 120s;
  TestServer server(settings);
  Client c(server.port());
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(echo::kMaxBodyBytes) +
         "\r\n\r\n");
  c.send(std::string(echo::kMaxBodyBytes, 'b'));
  std::string reply = c.readResponse(false, 120s);
  ASSERT_EQ(reply.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(reply.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(reply.find("\"body\":\"" + std::string(echo::kMaxBodyBytes, 'b') + "\""), std::string::npos);
}

}  // namespace
