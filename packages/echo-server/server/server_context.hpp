#pragma once
// What lives as long as the server and is borrowed by every coroutine it
// runs: the settings, the store of held bodies, the listener and the
// workers. The coroutines live in the workers' event loops, which the
// destructor ends first, so none of them outlives what it borrows.
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/body_store.hpp"
#include "server/settings.hpp"
#include "server/worker.hpp"

namespace http {

class ServerContext {
 public:
  explicit ServerContext(ServerSettings s);
  ~ServerContext();
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  // The worker for the next connection, in turn.
  Worker& pickWorker();
  // Writes one log line to the settings' sink, or to standard error.
  void log(std::string_view message) const;

  const ServerSettings settings;
  BodyStore bodies;
  std::vector<std::unique_ptr<Worker>> workers;
  // Served by the first worker's loop; set by a successful listen.
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  std::string listenAddress;  // "127.0.0.1:9922", for error texts
  std::string fatal;          // why accepting stopped for good
  std::atomic<bool> stopping{false};

 private:
  size_t next_ = 0;
};

}  // namespace http
