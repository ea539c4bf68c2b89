// The server's shared state: the workers made for the settings, the turn
// in which connections go to them, the log, and the order of teardown.
#include "server/server_context.hpp"

#include <algorithm>
#include <thread>

#include "base/log.hpp"

namespace http {

ServerContext::ServerContext(ServerSettings s)
    : settings(std::move(s)), bodies(settings.bodyMemoryBudget, settings.spillDirectory) {
  // By default one core is left to the clients, which on a development
  // machine run beside the server: a loop that has to share its core with
  // them stalls every connection it owns whenever it loses the core.
  const unsigned cores = std::thread::hardware_concurrency();
  unsigned n = settings.threads ? settings.threads : cores > 1 ? cores - 1 : 1;
  auto shortest = std::min({settings.readTimeout, settings.writeTimeout,
                            settings.idleTimeout.count() ? settings.idleTimeout : settings.readTimeout});
  auto interval = std::clamp(shortest / 10, std::chrono::milliseconds(2), std::chrono::milliseconds(100));
  for (unsigned i = 0; i < n; ++i) workers.push_back(std::make_unique<Worker>(interval, bodies.mappings()));
}

ServerContext::~ServerContext() {
  // The listener belongs to the first worker's loop; ending the loops
  // destroys every suspended coroutine, while all they borrow still stands.
  acceptor.reset();
  workers.clear();
}

Worker& ServerContext::pickWorker() {
  Worker& w = *workers[next_];
  next_ = (next_ + 1) % workers.size();
  return w;
}

void ServerContext::log(std::string_view message) const {
  if (settings.logSink)
    settings.logSink(base::logText(message));
  else
    base::logLine(message);
}

}  // namespace http
