#pragma once
// What lives as long as the server and is borrowed by every coroutine it
// runs: the settings, the plan sized to the machine, the store of held
// bodies, the listener and the workers, and the rule that places each
// connection on a worker. The coroutines live in the workers' event loops,
// which the destructor ends first, so none of them outlives what it borrows.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/body_store.hpp"
#include "server/runtime_plan.hpp"
#include "server/settings.hpp"
#include "server/worker.hpp"

namespace http {

class ServerContext {
 public:
  explicit ServerContext(ServerSettings s);
  ~ServerContext();
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  // Where connections go. A new connection goes to the first worker, in
  // order, whose loop is not busy, or with all of them busy to the one with
  // the fewest connections: a light load stays on as few workers as keep
  // up with it, and each wake-up of theirs serves many requests. A busy
  // worker with three connections or more hands one that is between
  // requests, with nothing of its next request read, to the first worker
  // that is not busy and has at least two connections fewer
  // (handOffTarget), so a heavy load spreads
  // over as many workers as it needs. Invariant: a connection only ever
  // moves from a busy worker to one that is not, and each move brings the
  // two counts closer; it never moves where sockets stay with their loop.
  Worker& placeConnection();
  Worker* handOffTarget(const Worker& from);

  // The loop the listener is served on: its own, with a thread of its own,
  // when there is more than one worker; else the only worker's.
  asio::io_context& acceptContext();

  // Writes one log line to the settings' sink, or to standard error.
  void log(std::string_view message) const;

  const ServerSettings settings;
  const RuntimePlan plan;
  BodyStore bodies;
  std::vector<std::unique_ptr<Worker>> workers;
  std::optional<asio::io_context> acceptLoop;
  // Served by acceptContext(); set by a successful listen.
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  std::string listenAddress;  // "127.0.0.1:9922", for error texts
  std::string fatal;          // why accepting stopped for good

 private:
  const bool canMove_;
};

}  // namespace http
