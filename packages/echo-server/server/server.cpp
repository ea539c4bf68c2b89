// The listener and accept loop: resolving the address, the listen step with
// its exact error texts, spreading connections over the workers.
#include "server/server.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <future>

#include "base/log.hpp"
#include "base/thread_cache.hpp"
#include "os/os.hpp"
#include "server/body_store.hpp"
#include "server/connection.hpp"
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

struct Server::Impl {
  explicit Impl(const ServerSettings& s) : bodies(s.bodyMemoryBudget, s.spillDirectory) {}

  BodyStore bodies;
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> threads;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  std::string resolvedAddress;  // "127.0.0.1:9922"
  std::string fatal;
  std::atomic<bool> stopping{false};
  bool acceptorThreadRuns = false;  // start(): the listener's loop runs on a thread of ours
  size_t next = 0;

  Worker& pick() {
    Worker& w = *workers[next];
    next = (next + 1) % workers.size();
    return w;
  }
};

Server::Server(ServerSettings settings)
    : settings_(std::move(settings)), impl_(std::make_unique<Impl>(settings_)) {
  // By default one core is left to the clients, which on a development
  // machine run beside the server: a loop that has to share its core with
  // them stalls every connection it owns whenever it loses the core.
  const unsigned cores = std::thread::hardware_concurrency();
  unsigned n = settings_.threads ? settings_.threads : cores > 1 ? cores - 1 : 1;
  auto shortest = std::min({settings_.readTimeout, settings_.writeTimeout,
                            settings_.idleTimeout.count() ? settings_.idleTimeout : settings_.readTimeout});
  auto interval = std::clamp(shortest / 10, std::chrono::milliseconds(2), std::chrono::milliseconds(100));
  for (unsigned i = 0; i < n; ++i)
    impl_->workers.push_back(std::make_unique<Worker>(interval, impl_->bodies.mappings()));
}

Server::~Server() { stop(); }

std::string Server::listen() {
  ResolvedAddress r = resolve(settings_.address);
  if (!r.error.empty()) return "listen tcp: " + r.error;
  impl_->resolvedAddress = "127.0.0.1:" + std::to_string(r.port);

  auto& ctx = impl_->workers[0]->context();
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(ctx);
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), r.port);
  std::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (ec) return "listen tcp " + impl_->resolvedAddress + ": socket: " + os::osText(ec);
  os::prepareListener(*acceptor, ec);
  acceptor->bind(endpoint, ec);
  if (ec) return "listen tcp " + impl_->resolvedAddress + ": bind: " + os::osText(ec);
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "listen tcp " + impl_->resolvedAddress + ": listen: " + os::osText(ec);
  // Accepts that find no connection waiting return at once instead of blocking.
  acceptor->non_blocking(true, ec);
  impl_->acceptor = std::move(acceptor);
  return {};
}

uint16_t Server::port() const {
  std::error_code ec;
  return impl_->acceptor ? impl_->acceptor->local_endpoint(ec).port() : 0;
}

namespace {

void spawnConnection(Server::Impl* impl, const ServerSettings& settings, Worker& worker,
                     asio::ip::tcp::socket socket) {
  asio::co_spawn(worker.context(), Connection::serveSocket(worker, settings, impl->bodies, std::move(socket)),
                 asio::detached);
}

asio::awaitable<void> acceptLoop(Server::Impl* impl, const ServerSettings& settings) {
  std::chrono::milliseconds delay{0};
  for (;;) {
    Worker& worker = impl->pick();
    asio::ip::tcp::socket socket(worker.context());
    std::error_code ec;
    co_await impl->acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      delay = std::chrono::milliseconds(0);
      spawnConnection(impl, settings, worker, std::move(socket));
      // Connections already waiting are taken in the same turn: one accept
      // per turn of the event loop would leave each client of a burst
      // queued behind all the loop's other work once per client before it.
      // An error here is met again, and handled, by the next async accept.
      for (;;) {
        Worker& next = impl->pick();
        asio::ip::tcp::socket more(next.context());
        impl->acceptor->accept(more, ec);
        if (ec) break;
        spawnConnection(impl, settings, next, std::move(more));
      }
      continue;
    }
    if (impl->stopping) co_return;
    std::string message =
        "accept tcp " + impl->resolvedAddress + ": " + os::acceptCallName() + ": " + os::osText(ec);
    if (!os::isTemporaryAcceptError(ec)) {
      impl->fatal = message;
      co_return;
    }
    delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                               : std::min(delay * 2, std::chrono::milliseconds(1000));
    base::logLine("http: Accept error: " + message + "; retrying in " + formatDelay(delay));
    asio::steady_timer timer(impl->acceptor->get_executor(), delay);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Runs an event loop on the calling thread until it stops, then empties the
// thread's caches, which have no destructors to do it at the thread's end.
void runLoop(asio::io_context& ctx) {
  ctx.run();
  base::releaseThreadCaches();
}

}  // namespace

void Server::startWorkerThreads() {
  auto& workers = impl_->workers;
  for (auto& w : workers) w->startSweeping();
  for (size_t i = 1; i < workers.size(); ++i) {
    auto* ctx = &workers[i]->context();
    impl_->threads.emplace_back([ctx] {
      auto guard = asio::make_work_guard(*ctx);
      runLoop(*ctx);
    });
  }
  auto& main = impl_->workers[0]->context();
  asio::co_spawn(main, acceptLoop(impl_.get(), settings_), [&main](std::exception_ptr) { main.stop(); });
}

std::string Server::serve() {
  startWorkerThreads();
  runLoop(impl_->workers[0]->context());
  return impl_->fatal;
}

std::string Server::listenAndServe() {
  std::string err = listen();
  if (!err.empty()) return err;
  return serve();
}

void Server::start() {
  startWorkerThreads();
  impl_->acceptorThreadRuns = true;
  impl_->threads.emplace_back([this] { runLoop(impl_->workers[0]->context()); });
}

void Server::stop() {
  if (impl_->stopping.exchange(true)) return;
  // The listener is closed on the thread that serves it, while that thread
  // still runs, so the accept it has pending ends there. Left to the event
  // loop's teardown instead, an overlapped accept whose thread has gone may
  // never be reported on Windows, and the teardown would wait for it.
  if (impl_->acceptor && impl_->acceptorThreadRuns) {
    auto closed = std::make_shared<std::promise<void>>();
    asio::post(impl_->acceptor->get_executor(), [this, closed] {
      std::error_code ignored;
      impl_->acceptor->close(ignored);
      closed->set_value();
    });
    closed->get_future().wait_for(std::chrono::seconds(2));
  }
  for (auto& w : impl_->workers) w->context().stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->threads.clear();
  if (impl_->acceptor) {
    std::error_code ignored;
    impl_->acceptor->close(ignored);
  }
}

}  // namespace http
