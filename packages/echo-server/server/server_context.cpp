// The server's shared state: the plan made from what the process is
// given, the workers made for it, where connections go, the log, and the
// order of teardown.
#include "server/server_context.hpp"

#include "base/log.hpp"
#include "os/os.hpp"

namespace http {
namespace {

RuntimePlan makePlan(const ServerSettings& settings) {
  const os::Allowance given = os::processAllowance();
  const os::ThreadCosts costs = os::threadCosts();
  RuntimePlan plan = planRuntime({.cpus = given.cpus,
                                  .descriptors = given.descriptors,
                                  .addressSpace = given.addressSpace,
                                  .memory = given.memory,
                                  .descriptorsPerLoop = costs.descriptorsPerLoop,
                                  .arenaReserve = costs.arenaReserve,
                                  .requestedWorkers = settings.threads,
                                  .requestedBudget = settings.bodyMemoryBudget});
  os::tuneAllocator(plan.arenas);
  return plan;
}

}  // namespace

ServerContext::ServerContext(ServerSettings s)
    : settings(std::move(s)),
      plan(makePlan(settings)),
      bodies(plan.bodyBudget, settings.spillDirectory),
      canMove_(os::connectionsCanMove()) {
  for (unsigned i = 0; i < plan.workers; ++i) workers.push_back(std::make_unique<Worker>(bodies.mappings()));
  if (plan.acceptThread) acceptLoop.emplace(1);
}

ServerContext::~ServerContext() {
  // The listener belongs to the accept loop; ending the workers' loops
  // destroys every suspended coroutine, while all they borrow still stands.
  acceptor.reset();
  acceptLoop.reset();
  workers.clear();
}

asio::io_context& ServerContext::acceptContext() { return acceptLoop ? *acceptLoop : workers[0]->context(); }

Worker& ServerContext::placeConnection() {
  const auto now = Worker::Clock::now();
  Worker* fewest = workers[0].get();
  for (const auto& w : workers) {
    if (!w->busyAt(now)) return *w;
    if (w->connections() < fewest->connections()) fewest = w.get();
  }
  return *fewest;
}

Worker* ServerContext::handOffTarget(const Worker& from) {
  // With two or fewer, a move would even nothing out.
  if (!canMove_ || from.connections() < 3) return nullptr;
  const auto now = Worker::Clock::now();
  for (const auto& w : workers)
    if (w.get() != &from && w->connections() + 1 < from.connections() && !w->busyAt(now)) return w.get();
  return nullptr;
}

void ServerContext::log(std::string_view message) const {
  if (settings.logSink)
    settings.logSink(base::logText(message));
  else
    base::logLine(message);
}

}  // namespace http
