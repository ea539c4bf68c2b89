#pragma once
// The HTTP server: one listener, one accept loop, and one event loop per
// core but one. Each accepted connection is served by a coroutine on one of
// the loops, and stays on it.
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

  // Runs the accept loop on the calling thread (the other loops on threads
  // of their own) until accepting fails for good; returns that error.
  std::string serve();
  std::string listenAndServe();

  // For tests: serve from background threads until stop().
  void start();
  void stop();

 private:
  void startWorkerThreads();
  std::unique_ptr<ServerContext> context_;
  std::vector<std::thread> threads_;
  bool acceptorThreadRuns_ = false;  // start(): the listener's loop runs on a thread of ours
};

}  // namespace http
