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

Server::~Server() { stop(); }

std::string Server::listen() {
  ServerContext& server = *context_;
  ResolvedAddress r = resolve(server.settings.address);
  if (!r.error.empty()) return "listen tcp: " + r.error;
  server.listenAddress = r.host.to_string() + ":" + std::to_string(r.port);

  auto& ctx = server.workers[0]->context();
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(ctx);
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

void spawnConnection(ServerContext& server, Worker& worker, asio::ip::tcp::socket socket,
                     const asio::ip::tcp::endpoint& peer) {
  asio::co_spawn(worker.context(), Connection::serveSocket(server, worker, std::move(socket), peer),
                 asio::detached);
}

asio::awaitable<void> acceptLoop(ServerContext& server) {
  std::chrono::milliseconds delay{0};
  for (;;) {
    // Connections already queued are taken in the same turn: one accept
    // per turn of the event loop would leave each client of a burst
    // queued behind all the loop's other work once per client before it.
    std::error_code ec;
    for (;;) {
      Worker& worker = server.pickWorker();
      asio::ip::tcp::socket socket(worker.context());
      const auto peer = os::acceptQueued(*server.acceptor, socket, ec);
      if (ec) break;
      delay = std::chrono::milliseconds(0);
      spawnConnection(server, worker, std::move(socket), peer);
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      Worker& worker = server.pickWorker();
      asio::ip::tcp::socket socket(worker.context());
      const auto peer = co_await os::acceptNext(*server.acceptor, socket, ec);
      if (!ec) {
        delay = std::chrono::milliseconds(0);
        spawnConnection(server, worker, std::move(socket), peer);
        continue;
      }
    }
    if (server.stopping) co_return;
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

// Runs an event loop on the calling thread until it stops, then empties the
// thread's caches, which have no destructors to do it at the thread's end.
void runLoop(asio::io_context& ctx) {
  ctx.run();
  base::releaseThreadCaches();
}

}  // namespace

void Server::startWorkerThreads() {
  auto& workers = context_->workers;
  for (auto& w : workers) w->startSweeping();
  for (size_t i = 1; i < workers.size(); ++i) {
    auto* ctx = &workers[i]->context();
    threads_.emplace_back([ctx] {
      auto guard = asio::make_work_guard(*ctx);
      runLoop(*ctx);
    });
  }
  auto& main = workers[0]->context();
  asio::co_spawn(main, acceptLoop(*context_), [&main](std::exception_ptr) { main.stop(); });
}

std::string Server::serve() {
  startWorkerThreads();
  runLoop(context_->workers[0]->context());
  return context_->fatal;
}

std::string Server::listenAndServe() {
  std::string err = listen();
  if (!err.empty()) return err;
  return serve();
}

void Server::start() {
  startWorkerThreads();
  acceptorThreadRuns_ = true;
  threads_.emplace_back([this] { runLoop(context_->workers[0]->context()); });
}

void Server::stop() {
  ServerContext& server = *context_;
  if (server.stopping.exchange(true)) return;
  // The listener is closed on the thread that serves it, while that thread
  // still runs, so the accept it has pending ends there. Left to the event
  // loop's teardown instead, an overlapped accept whose thread has gone may
  // never be reported on Windows, and the teardown would wait for it.
  if (server.acceptor && acceptorThreadRuns_) {
    auto closed = std::make_shared<std::promise<void>>();
    asio::post(server.acceptor->get_executor(), [&server, closed] {
      std::error_code ignored;
      server.acceptor->close(ignored);
      closed->set_value();
    });
    closed->get_future().wait_for(std::chrono::seconds(2));
  }
  for (auto& w : server.workers) w->context().stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  if (server.acceptor) {
    std::error_code ignored;
    server.acceptor->close(ignored);
  }
}

}  // namespace http
