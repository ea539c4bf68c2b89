// The listener and the workers: resolving the address, the listen step with
// its exact error texts, the threads the workers run on, and the end of
// serving.
#include "server/server.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <new>

#include "os/loop.hpp"
#include "os/os.hpp"
#include "server/server_context.hpp"
#include "server/worker.hpp"

namespace http {
namespace {

// Dotted-decimal IPv4, four parts of one to three digits each, at most 255,
// as inet_pton takes it (no leading zeros, nothing else around them).
bool parseIpv4(std::string_view text, std::array<uint8_t, 4>& out) {
  for (size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text[0] != '.') return false;
      text.remove_prefix(1);
    }
    unsigned value = 0;
    const auto [end, err] =
        std::from_chars(text.data(), text.data() + std::min<size_t>(text.size(), 3), value);
    const size_t used = static_cast<size_t>(end - text.data());
    if (err != std::errc() || used == 0 || value > 255 || (used > 1 && text[0] == '0')) return false;
    out[part] = static_cast<uint8_t>(value);
    text.remove_prefix(used);
  }
  return text.empty();
}

// Splits "host:port" at its last colon and resolves the port the way the
// listen step needs: decimal with an optional sign, else a service name.
struct ResolvedAddress {
  std::string error;  // cause without "listen tcp: "
  std::array<uint8_t, 4> host{};
  uint16_t port = 0;
};

ResolvedAddress resolve(const std::string& address) {
  ResolvedAddress r;
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    r.error = "address " + address + ": missing port in address";
    return r;
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.find(':') != std::string::npos) {
    r.error = "address " + address + ": too many colons in address";
    return r;
  }
  if (host.find('[') != std::string::npos) {
    r.error = "address " + address + ": unexpected '[' in address";
    return r;
  }
  if (host.find(']') != std::string::npos) {
    r.error = "address " + address + ": unexpected ']' in address";
    return r;
  }
  if (!parseIpv4(host, r.host)) {
    r.error = "address " + address + ": host is not an IPv4 address";
    return r;
  }
  std::string_view digits = port;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!digits.empty() &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    uint64_t n = 0;
    for (char c : digits) n = std::min<uint64_t>(n * 10 + (c - '0'), 1u << 30);
    if ((negative && n != 0) || n > 65535) {
      r.error = "address " + port + ": invalid port";
      return r;
    }
    r.port = static_cast<uint16_t>(n);
    return r;
  }
  std::optional<uint16_t> service = os::tcpServicePort(port);
  if (!service) {
    r.error = "lookup tcp/" + port + ": unknown port";
    return r;
  }
  r.port = *service;
  return r;
}

}  // namespace

Server::Server(ServerSettings settings) : context_(std::make_unique<ServerContext>(std::move(settings))) {}

Server::~Server() = default;

std::string Server::listen() {
  ServerContext& server = *context_;
  ResolvedAddress r = resolve(server.settings.address);
  if (!r.error.empty()) return "listen tcp: " + r.error;
  server.listenAddress = std::to_string(r.host[0]) + "." + std::to_string(r.host[1]) + "." +
                         std::to_string(r.host[2]) + "." + std::to_string(r.host[3]) + ":" +
                         std::to_string(r.port);
  const char* step = "";
  const std::error_code ec = server.listener.open(r.host, r.port, step);
  if (ec) return "listen tcp " + server.listenAddress + ": " + step + ": " + os::osText(ec);
  return {};
}

uint16_t Server::port() const { return context_->listener.isOpen() ? context_->listener.port() : 0; }

namespace {

void runWorker(void* worker) { static_cast<Worker*>(worker)->run(); }

}  // namespace

// Each worker that gets a thread serves; one the system will not give a
// thread is left out before any connection reaches it, and with none left
// the server cannot serve. The first worker runs on the calling thread.
std::string Server::serve() {
  ServerContext& server = *context_;
  auto& workers = server.workers;
  if (workers.empty() || !server.listener.isOpen())
    return "start worker: " + os::osText(std::make_error_code(std::errc::resource_unavailable_try_again));
  threads_.reserve(workers.size());
  size_t started = 1;
  for (; started < workers.size(); ++started) {
    os::Thread thread{};
    if (!os::startThread(kWorkerStackBytes, &runWorker, workers[started].get(), thread)) break;
    threads_.push_back(thread);
  }
  server.running.store(started, std::memory_order_release);
  workers[0]->run();
  // The first worker has stopped, and the others stop with it.
  server.stopAll();
  for (os::Thread t : threads_) os::joinThread(t);
  threads_.clear();
  server.listener.close();
  return server.fatal();
}

std::string Server::listenAndServe() {
  std::string err = listen();
  if (!err.empty()) return err;
  return serve();
}

void Server::stop() { context_->stopAll(); }

}  // namespace http
