// The wire-test support: the in-process server on an ephemeral port and the raw-socket client.
#include "wire/wire_client.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "echo/routes.hpp"
#include "support/test_platform.hpp"

namespace wire {

// One worker, unless ECHO_WIRE_WORKERS names another count (0: as many as
// the process is given), so the same suite runs over the other shapes of
// the runtime: connections accepted and served on several workers.
unsigned wireWorkers() {
  const char* env = std::getenv("ECHO_WIRE_WORKERS");
  return env && *env ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : 1;
}

http::ServerSettings echoSettings() {
  http::ServerSettings s;
  s.address = "127.0.0.1:0";
  s.handler = echo::EchoRouter();
  s.workers = wireWorkers();
  return s;
}

TestServer::TestServer(http::ServerSettings settings)
    : server_(std::make_unique<http::Server>(std::move(settings))) {
  std::string err = server_->listen();
  if (!err.empty()) throw std::runtime_error(err);
  port_ = server_->port();
  serving_ = std::thread([this] { error_ = server_->serve(); });
}

TestServer::~TestServer() {
  server_->stop();
  serving_.join();
  EXPECT_EQ(error_, "") << "the server stopped serving before the test ended";
}

Client::Client(uint16_t port) {
  socket_ = testplatform::connectLoopback(port);
  if (socket_ == testplatform::kNoSocket) throw std::runtime_error("connect failed");
  localPort_ = testplatform::localPort(socket_);
}

Client::~Client() {
  if (socket_ != testplatform::kNoSocket) testplatform::closeSocket(socket_);
}

void Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    long n = testplatform::sendSome(socket_, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void Client::shutdownWrite() { testplatform::shutdownSending(socket_); }

bool Client::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() < 0) return false;
  if (!testplatform::waitReadable(socket_, left)) return false;
  char buf[65536];
  long n = testplatform::receiveSome(socket_, buf, sizeof buf);
  if (n <= 0) {
    eof_ = true;
    reset_ = n < 0 && errno == ECONNRESET;
    return false;
  }
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string Client::readResponse(bool bodyless, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t headEnd;
  while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) {
      std::string partial = std::move(pending_);
      pending_.clear();
      return partial;
    }
  headEnd += 4;
  std::string head = pending_.substr(0, headEnd);
  auto headerValue = [&](std::string_view name) -> std::string {
    std::string key = "\r\n" + std::string(name) + ": ";
    size_t at = head.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    return head.substr(at, head.find("\r\n", at) - at);
  };
  int status = std::stoi(head.substr(9, 3));
  size_t total;
  if (bodyless || status / 100 == 1 || status == 204 || status == 304) {
    total = headEnd;
  } else if (std::string cl = headerValue("Content-Length"); !cl.empty()) {
    total = headEnd + std::stoul(cl);
    while (pending_.size() < total)
      if (!fill(deadline)) break;
  } else if (headerValue("Transfer-Encoding") == "chunked") {
    size_t end;
    while ((end = pending_.find("\r\n0\r\n\r\n", headEnd - 2)) == std::string::npos)
      if (!fill(deadline)) break;
    total = end == std::string::npos ? pending_.size() : end + 7;
  } else {
    while (fill(deadline)) {
    }
    total = pending_.size();
  }
  total = std::min(total, pending_.size());
  std::string response = pending_.substr(0, total);
  pending_.erase(0, total);
  return response;
}

std::string Client::readToEnd(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  std::string all = std::move(pending_);
  pending_.clear();
  return all;
}

std::string Client::readFor(std::chrono::milliseconds window) { return readToEnd(window); }

bool Client::closedByPeer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  return eof_;
}

std::string Client::readOnce(std::chrono::milliseconds timeout) {
  if (pending_.empty()) fill(std::chrono::steady_clock::now() + timeout);
  std::string got = std::move(pending_);
  pending_.clear();
  return got;
}

bool Client::hungUp(std::chrono::milliseconds timeout) { return testplatform::waitHungUp(socket_, timeout); }

void expectLingeringClose(Client& c, std::chrono::milliseconds delay) {
  EXPECT_TRUE(c.closedByPeer(2000ms)) << "no half-close";
  // What still arrives is read and thrown away: the connection stays.
  c.send("more");
  EXPECT_FALSE(c.hungUp(delay / 2)) << "closed without lingering";
  // After the delay of silence it closes without a reset, so only a write
  // after that meets a closed socket, which answers with one.
  std::this_thread::sleep_for(delay + 200ms);
  c.send("late");
  EXPECT_TRUE(c.hungUp(3000ms)) << "never closed";
}

namespace {

// Replaces, after each occurrence of `prefix`, the run of bytes accepted by
// `accept` with `mask`, provided the run has the expected shape.
template <typename Accept>
void maskAfter(std::string& s, std::string_view prefix, std::string_view mask, Accept accept) {
  for (size_t at = s.find(prefix); at != std::string::npos; at = s.find(prefix, at + 1)) {
    size_t start = at + prefix.size();
    size_t end = accept(s, start);
    if (end != start) s.replace(start, end - start, mask);
  }
}

size_t digitsEnd(const std::string& s, size_t i) {
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i;
}

// "Tue, 15 Dec 2026 10:00:00 GMT": checked by shape, letter by letter.
size_t dateEnd(const std::string& s, size_t i) {
  static constexpr std::string_view kShape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
  if (s.size() - i < kShape.size()) return i;
  for (size_t k = 0; k < kShape.size(); ++k) {
    char c = s[i + k], want = kShape[k];
    bool ok = want == 'A'   ? (c >= 'A' && c <= 'Z')
              : want == 'a' ? (c >= 'a' && c <= 'z')
              : want == '0' ? (c >= '0' && c <= '9')
                            : c == want;
    if (!ok) return i;
  }
  return i + kShape.size();
}

}  // namespace

std::string masked(std::string s) {
  maskAfter(s, "Date: ", "<date>", dateEnd);
  maskAfter(s, "\"timestamp\":", "<ts>", digitsEnd);
  maskAfter(s, "\"clientIp\":\"127.0.0.1:", "<port>", digitsEnd);
  return s;
}

std::string refusal(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + std::string(body);
}

std::string refusal(std::string_view status) { return refusal(status, status); }

std::string maskedDoc(std::string_view members) {
  return "{\"timestamp\":<ts>," + std::string(members) + ",\"clientIp\":\"127.0.0.1:<port>\"}\n";
}

std::string echoReply(std::string_view serverLines, std::string_view body, std::string_view statusLine) {
  return masked(std::string(statusLine) + "\r\n" + std::string(kCors) +
                "Content-Type: application/json\r\nDate: <date>\r\n" + std::string(serverLines) + "\r\n" +
                std::string(body));
}

std::string contentLengthOf(const std::string& reply) {
  size_t headEnd = reply.find("\r\n\r\n");
  if (headEnd == std::string::npos) return "Content-Length: <no complete head in the reply>\r\n";
  return "Content-Length: " + std::to_string(reply.size() - (headEnd + 4)) + "\r\n";
}

::testing::AssertionResult readsGetEcho(Client& c) {
  std::string reply = c.readResponse();
  std::string want = echoReply(
      contentLengthOf(reply),
      maskedDoc("\"method\":\"GET\",\"url\":\"/echo\",\"path\":\"/echo\",\"headers\":{},\"query\":{}"));
  if (masked(reply) == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the reply to a GET of /echo, masked:\n"
                                       << masked(reply) << "\nexpected:\n"
                                       << want;
}

::testing::AssertionResult servesGet(Client& c) {
  c.send(kGetEcho);
  return readsGetEcho(c);
}

}  // namespace wire
