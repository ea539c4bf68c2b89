#pragma once
// Test support for wire-level tests: the real server started in-process on
// an ephemeral loopback port, a plain blocking socket client that sends raw
// bytes and reads back exactly what the server wrote, and the replies the
// tests expect.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "server/server.hpp"

namespace wire {

using namespace std::chrono_literals;

// Settings for a test server: the real route table, port 0, one thread.
http::ServerSettings echoSettings();

// The server listening, then serving as the program serves on its main
// thread, here on a thread of its own until the test ends.
class TestServer {
 public:
  explicit TestServer(http::ServerSettings settings = echoSettings());
  ~TestServer();
  uint16_t port() const { return port_; }

 private:
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
  std::string error_;  // what serve() returned
  std::thread serving_;
};

class Client {
 public:
  explicit Client(uint16_t port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view bytes);
  void shutdownWrite();
  uint16_t localPort() const { return localPort_; }

  // Reads one complete response (head, then a body framed by
  // Content-Length, chunked coding, or the end of the connection when the
  // response has neither). A HEAD request's or 1xx/204/304 response has no
  // body: pass bodyless = true for HEAD.
  std::string readResponse(bool bodyless = false, std::chrono::milliseconds timeout = 5000ms);
  // Reads until the peer closes (or the timeout passes).
  std::string readToEnd(std::chrono::milliseconds timeout = 5000ms);
  // Reads whatever arrives within `window`.
  std::string readFor(std::chrono::milliseconds window);
  // True when the peer has closed its side (EOF, or a reset) within the timeout.
  bool closedByPeer(std::chrono::milliseconds timeout = 5000ms);
  // Reads what one receive gives, waiting up to `timeout` for it; a client
  // that then stops reading leaves the rest in the socket.
  std::string readOnce(std::chrono::milliseconds timeout = 5000ms);
  // True when the connection is gone at both ends within the timeout: the
  // peer reset it (closing with unread input does), or both sides have shut
  // down sending. A peer that only half-closed gives false.
  bool hungUp(std::chrono::milliseconds timeout = 5000ms);
  // True once a receive has failed with a reset: the peer closed with input
  // unread, and whatever it had sent that was still in flight is lost.
  bool wasReset() const { return reset_; }

 private:
  // Reads more bytes into pending_; false on EOF, error or timeout.
  bool fill(std::chrono::steady_clock::time_point deadline);

  std::intptr_t socket_ = -1;  // a testplatform::Socket
  uint16_t localPort_ = 0;
  std::string pending_;
  bool eof_ = false;
  bool reset_ = false;
};

// Checks a lingering close: the server half-closes first (the client reads
// the end of the stream), throws away what the client still sends, and
// closes for good `delay` after the last of it, without a reset.
void expectLingeringClose(Client& c, std::chrono::milliseconds delay);

// Masks what changes from run to run: the Date value, the echo's
// "timestamp" number and the client port in "clientIp".
std::string masked(std::string s);

// The CORS lines as every routed reply carries them, in wire order.
inline constexpr std::string_view kCors =
    "Access-Control-Allow-Headers: *\r\n"
    "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, PATCH, OPTIONS, HEAD\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Private-Network: true\r\n"
    "Access-Control-Expose-Headers: *\r\n";

// A refusal as the server writes it before any handler runs: plain text,
// `body` (by default the status itself), and the connection ends with it.
std::string refusal(std::string_view status, std::string_view body);
std::string refusal(std::string_view status);

// The echo document as `masked` shows it; `members` is everything between
// "timestamp" and "clientIp".
std::string maskedDoc(std::string_view members);

// An echo reply as `masked` shows it: `statusLine`, the CORS lines,
// Content-Type and Date, then `serverLines` (what the server adds after Date:
// framing and Connection), the blank line and `body`. The body is masked
// too, so it may be a document with real values.
std::string echoReply(std::string_view serverLines, std::string_view body,
                      std::string_view statusLine = "HTTP/1.1 200 OK");

// The Content-Length line for the body `reply` carries. An echo document's
// length varies with its timestamp and client port, so an expected echo reply
// takes it from the reply itself; comparing the whole reply then also checks
// that the header matches the body.
std::string contentLengthOf(const std::string& reply);

// A plain GET of /echo: what a test sends to see that a connection serves.
inline constexpr std::string_view kGetEcho = "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";

// Reads one reply from `c`; success when it is the whole echo of kGetEcho.
::testing::AssertionResult readsGetEcho(Client& c);

// Sends kGetEcho on `c` and checks the reply as readsGetEcho does. After an
// earlier request this shows the connection was kept, and that request read
// to its exact end: a byte left over or taken from the GET spoils the reply.
::testing::AssertionResult servesGet(Client& c);

}  // namespace wire
