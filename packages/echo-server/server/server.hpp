#pragma once
// The HTTP server: one listener, one accept loop, and as many workers (an
// event loop on a thread each) as the process's share of the machine
// allows (runtime_plan.hpp). Each accepted connection is served by a
// coroutine on one worker, and moves only between requests
// (server_context.hpp says when).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os/os.hpp"
#include "server/settings.hpp"

namespace http {

class ServerContext;

class Server {
 public:
  explicit Server(ServerSettings settings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener. Returns "" or the error message, e.g.
  // "listen tcp 127.0.0.1:80: bind: permission denied".
  std::string listen();
  uint16_t port() const;

  // Runs the accept loop on the calling thread (the workers on threads of
  // their own) until accepting fails for good, or no worker could start;
  // returns that error.
  std::string serve();
  std::string listenAndServe();

  // For tests: serve from background threads until stop().
  void start();
  void stop();

 private:
  std::string startWorkerThreads();
  std::unique_ptr<ServerContext> context_;
  std::vector<os::Thread> threads_;
  bool acceptorThreadRuns_ = false;  // start(): the listener's loop runs on a thread of ours
};

}  // namespace http
