// The listener and accept loop: resolving the address, the listen step with
// its exact error texts, placing connections on the workers, the threads
// the loops run on, and the end of serving.
#include "server/server.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <new>

#include "base/thread_cache.hpp"
#include "os/os.hpp"
#include "server/body_store.hpp"
#include "server/connection.hpp"
#include "server/server_context.hpp"
#include "server/worker.hpp"

namespace http {
namespace {

std::string formatDelay(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Splits "host:port" at its last colon and resolves the port the way the
// listen step needs: decimal with an optional sign, else a service name.
struct ResolvedAddress {
  std::string error;  // cause without "listen tcp: "
  asio::ip::address_v4 host;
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
  std::error_code ec;
  r.host = asio::ip::make_address_v4(host, ec);
  if (ec) {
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
  server.listenAddress = r.host.to_string() + ":" + std::to_string(r.port);

  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(server.acceptContext());
  asio::ip::tcp::endpoint endpoint(r.host, r.port);
  std::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (ec) return "listen tcp " + server.listenAddress + ": socket: " + os::osText(ec);
  os::prepareListener(*acceptor, ec);
  acceptor->bind(endpoint, ec);
  if (ec) return "listen tcp " + server.listenAddress + ": bind: " + os::osText(ec);
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "listen tcp " + server.listenAddress + ": listen: " + os::osText(ec);
  // Accepts that find no connection waiting return at once instead of blocking.
  acceptor->non_blocking(true, ec);
  os::passOnConnectionOptions(*acceptor);
  server.acceptor = std::move(acceptor);
  return {};
}

uint16_t Server::port() const {
  std::error_code ec;
  return context_->acceptor ? context_->acceptor->local_endpoint(ec).port() : 0;
}

namespace {

// "a.b.c.d:port", formatted by hand: the C library's formatted printing
// behind address::to_string() cost more than the rest of accepting.
std::string formatRemote(const asio::ip::tcp::endpoint& ep) {
  if (!ep.address().is_v4()) return ep.address().to_string() + ":" + std::to_string(ep.port());
  char text[sizeof "255.255.255.255:65535"];
  char* p = text;
  for (unsigned char octet : ep.address().to_v4().to_bytes()) {
    p = std::to_chars(p, p + 3, octet).ptr;
    *p++ = '.';
  }
  p[-1] = ':';
  p = std::to_chars(p, p + 5, ep.port()).ptr;
  return std::string(text, p);
}

void spawnConnection(ServerContext& server, Worker& worker, asio::ip::tcp::socket socket,
                     const asio::ip::tcp::endpoint& peer) {
  asio::co_spawn(worker.context(),
                 Connection::serveSocket(server, worker, std::move(socket), formatRemote(peer),
                                         SocketIo::Clock::now() + server.settings.readTimeout, false, false),
                 asio::detached);
}

asio::awaitable<void> acceptLoop(ServerContext& server) {
  std::chrono::milliseconds delay{0};
  for (;;) {
    // Connections already queued are taken in the same turn: one accept
    // per turn of the event loop would leave each client of a burst
    // queued behind all the loop's other work once per client before it.
    std::error_code ec;
    try {
      for (;;) {
        Worker& worker = server.placeConnection();
        asio::ip::tcp::socket socket(worker.context());
        const auto peer = os::acceptQueued(*server.acceptor, socket, ec);
        if (ec) break;
        delay = std::chrono::milliseconds(0);
        spawnConnection(server, worker, std::move(socket), peer);
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        Worker& worker = server.placeConnection();
        asio::ip::tcp::socket socket(worker.context());
        const auto peer = co_await os::acceptNext(*server.acceptor, socket, ec);
        if (!ec) {
          delay = std::chrono::milliseconds(0);
          spawnConnection(server, worker, std::move(socket), peer);
          continue;
        }
      }
    } catch (const std::bad_alloc&) {
      // No memory for the connection's state: its socket is closed, and
      // accepting waits as after any lack of memory.
      ec = std::make_error_code(std::errc::not_enough_memory);
    }
    if (!server.acceptor->is_open()) co_return;  // closed by stop()
    std::string message =
        "accept tcp " + server.listenAddress + ": " + os::acceptCallName() + ": " + os::osText(ec);
    if (!os::isTemporaryAcceptError(ec)) {
      server.fatal = message;
      co_return;
    }
    delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                               : std::min(delay * 2, std::chrono::milliseconds(1000));
    server.log("http: Accept error: " + message + "; retrying in " + formatDelay(delay));
    asio::steady_timer timer(server.acceptor->get_executor(), delay);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// The line for an exception that escaped a handler; without the memory to
// write it, nothing.
void logLoopFailure(ServerContext& server, const char* what) {
  try {
    server.log(std::string("http: event loop: ") + what);
  } catch (const std::bad_alloc&) {
  }
}

// Runs an event loop on the calling thread until it stops, then empties the
// thread's caches, which have no destructors to do it at the thread's end.
// An exception that escapes a handler (memory that ran out) ends only that
// handler: it is logged and the loop runs on.
void runLoop(ServerContext& server, asio::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      break;
    } catch (const std::exception& e) {
      logLoopFailure(server, e.what());
    } catch (...) {
      logLoopFailure(server, "unknown exception");
    }
  }
  base::releaseThreadCaches();
}

struct LoopThread {
  ServerContext* server;
  asio::io_context* ctx;
};

void runLoopThread(void* arg) {
  const LoopThread t = *static_cast<LoopThread*>(arg);
  delete static_cast<LoopThread*>(arg);
  auto guard = asio::make_work_guard(*t.ctx);
  runLoop(*t.server, *t.ctx);
}

bool startLoopThread(ServerContext& server, asio::io_context& ctx, std::vector<os::Thread>& threads) {
  auto* arg = new (std::nothrow) LoopThread{&server, &ctx};
  os::Thread thread{};
  if (!arg || !os::startThread(kWorkerStackBytes, &runLoopThread, arg, thread)) {
    delete arg;
    return false;
  }
  threads.push_back(thread);
  return true;
}

}  // namespace

// Each worker that gets a thread serves; one the system will not give a
// thread is dropped before any connection reaches it, and with none left
// the server cannot serve. The first worker runs on the calling thread
// when it also accepts.
std::string Server::startWorkerThreads() {
  ServerContext& server = *context_;
  auto& workers = server.workers;
  threads_.reserve(workers.size() + 1);
  size_t started = server.acceptLoop ? 0 : 1;
  while (started < workers.size() && startLoopThread(server, workers[started]->context(), threads_))
    ++started;
  if (started == 0)
    return "start worker: " + os::osText(std::make_error_code(std::errc::resource_unavailable_try_again));
  workers.resize(started);
  asio::io_context& accepting = server.acceptContext();
  asio::co_spawn(accepting, acceptLoop(server), [&accepting](std::exception_ptr) { accepting.stop(); });
  return {};
}

std::string Server::serve() {
  ServerContext& server = *context_;
  std::string error = startWorkerThreads();
  if (!error.empty()) return error;
  runLoop(server, server.acceptContext());
  // Accepting has ended, and the workers end with it.
  for (auto& w : server.workers) w->context().stop();
  for (os::Thread t : threads_) os::joinThread(t);
  threads_.clear();
  return server.fatal;
}

std::string Server::listenAndServe() {
  std::string err = listen();
  if (!err.empty()) return err;
  return serve();
}

void Server::stop() {
  ServerContext& server = *context_;
  asio::io_context& accepting = server.acceptContext();
  // The listener is closed on the thread that serves it, while that thread
  // still runs, so the accept it has pending ends there. Left to the event
  // loop's teardown instead, an overlapped accept whose thread has gone may
  // never be reported on Windows, and the teardown would wait for it.
  asio::post(accepting, [&server, &accepting] {
    std::error_code ignored;
    if (server.acceptor) server.acceptor->close(ignored);
    accepting.stop();
  });
}

}  // namespace http
