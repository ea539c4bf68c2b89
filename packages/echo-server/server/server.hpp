#pragma once
// The HTTP server: one listener and as many workers (an event loop on a
// thread each) as the process's share of the machine allows
// (runtime_plan.hpp). Each worker accepts and serves its own connections
// (worker.hpp); a connection moves only between requests (placement.hpp).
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

  // Serves until accepting fails for good, no worker could start, or
  // stop() is called: the first worker on the calling thread, the others
  // on threads of their own, which end before it returns the error ("" after
  // stop()).
  std::string serve();
  std::string listenAndServe();

  // The tests' entry point: makes a serve() running on another thread
  // return. The program has no use for it, as it ends with its process; a
  // test runs serve() on a thread of its own, as the program runs it on its
  // main thread, and ends it with this before joining that thread.
  void stop();

 private:
  std::unique_ptr<ServerContext> context_;
  std::vector<os::Thread> threads_;
};

}  // namespace http
