// The server's shared state: the plan made from what the process is
// given, the workers made for it, where connections go, the end of
// serving, and the log.
#include "server/server_context.hpp"

#include <algorithm>
#include <new>
#include <span>

#include "base/log.hpp"
#include "os/os.hpp"
#include "server/placement.hpp"

namespace http {
namespace {

// Runs in the constructor's initializer list, after `settings` and before `bodies`, whose budget
// comes from the plan. With 4 CPUs, no limits and no requested count, the plan is 3 workers and 4
// arenas.
RuntimePlan makePlan(const ServerSettings& settings) {
  const os::Allowance given = os::processAllowance();
  const os::ThreadCosts costs = os::threadCosts();
  RuntimePlan plan = planRuntime({.cpus = given.cpus,
                                  .descriptors = given.descriptors,
                                  .addressSpace = given.addressSpace,
                                  .memory = given.memory,
                                  .descriptorsPerLoop = costs.descriptorsPerLoop,
                                  .arenaReserve = costs.arenaReserve,
                                  .requestedWorkers = settings.workers,
                                  .requestedBudget = settings.bodyMemoryBudget});
  os::tuneAllocator(plan.arenas);
  return plan;
}

// Each worker's load as the placement rule reads it, at `now`, in the
// asking worker's own room for it (made once, so a decision allocates nothing).
std::span<const WorkerLoad> loads(const std::vector<std::unique_ptr<Worker>>& workers, size_t running,
                                  Worker& asking, Worker::Clock::time_point now) {
  std::vector<WorkerLoad>& out = asking.loadRoom();
  out.clear();
  // Entry i describes workers[i], so the index placeConnection returns can be used on `workers`
  // directly. The span points into the asking worker's room and holds only until its next call.
  for (size_t i = 0; i < running; ++i) out.push_back({workers[i]->connections(), workers[i]->busyAt(now)});
  return out;
}

}  // namespace

// A worker the system gives no event loop is left out, as one it gives no
// thread is later (Server::serve).
ServerContext::ServerContext(ServerSettings s)
    : settings(std::move(s)),
      plan(makePlan(settings)),
      bodies(plan.bodyBudget, settings.spillDirectory),
      canMove_(os::canMoveConnections()) {
  for (unsigned i = 0; i < plan.workers; ++i) {
    std::error_code ec;
    // The index is the list's current size, not i, so indexes stay dense: if the second of three
    // fails, the third becomes worker 1.
    auto w = std::make_unique<Worker>(*this, workers.size(), ec);
    if (!ec) workers.push_back(std::move(w));
  }
}

ServerContext::~ServerContext() = default;

// No worker owns the connection yet, hence nullopt; without an answer it goes to worker 0, so the
// list must not be empty.
Worker& ServerContext::placeNew(Worker& asking) {
  const auto now = Worker::Clock::now();
  const auto to =
      placeConnection(loads(workers, running.load(std::memory_order_acquire), asking, now), std::nullopt);
  return *workers[to.value_or(0)];
}

Worker* ServerContext::acceptTurnTarget(Worker& holder, Worker::Clock::time_point now) {
  // Pairs with the release store in Server::serve, made once the threads have started.
  const size_t n = running.load(std::memory_order_acquire);
  if (n < 2) return nullptr;
  const std::span<const WorkerLoad> l = loads(workers, n, holder, now);
  const auto to = placeConnection(l, std::nullopt);
  if (!to || *to == holder.index() || l[*to].busy) return nullptr;
  return workers[*to].get();
}

Worker* ServerContext::handOffTarget(Worker& from, Worker::Clock::time_point now) {
  if (!canMove_) return nullptr;
  const size_t n = running.load(std::memory_order_acquire);
  // A worker at or past n has no entry in the loads, so its index must not reach placeConnection.
  if (n < 2 || from.index() >= n) return nullptr;
  const auto to = placeConnection(loads(workers, n, from, now), from.index());
  return to ? workers[*to].get() : nullptr;
}

Worker::Clock::time_point ServerContext::acceptBackOff(const std::string& message) {
  const std::lock_guard lock(acceptLock_);
  const auto now = Worker::Clock::now();
  // Another worker failing during the wait shares its end, and the delay does not double.
  if (now < acceptPausedUntil_) return acceptPausedUntil_;
  const std::chrono::milliseconds last = acceptDelay_.load(std::memory_order_relaxed);
  // Successive waits are 5, 10, 20 and so on to 640 ms, then 1000, as 1280 is capped.
  const std::chrono::milliseconds delay =
      last.count() == 0 ? std::chrono::milliseconds(5) : std::min(last * 2, std::chrono::milliseconds(1000));
  acceptDelay_.store(delay, std::memory_order_relaxed);
  acceptPausedUntil_ = now + delay;
  const std::string text = delay.count() % 1000 == 0 ? std::to_string(delay.count() / 1000) + "s"
                                                     : std::to_string(delay.count()) + "ms";
  // The sink runs with acceptLock_ held, so it must not lead back into acceptBackOff.
  log("http: Accept error: " + message + "; retrying in " + text);
  return acceptPausedUntil_;
}

// Clears the delay but not acceptPausedUntil_: a wait under way keeps its end, and the next one
// starts at 5 ms.
void ServerContext::resetAcceptDelay() {
  const std::lock_guard lock(acceptLock_);
  acceptDelay_.store(std::chrono::milliseconds(0), std::memory_order_relaxed);
}

void ServerContext::fail(std::string message) {
  {
    const std::lock_guard lock(fatalLock_);
    if (fatal_.empty()) fatal_ = std::move(message);
  }
  // Reached for later failures too, with fatalLock_ already released.
  stopAll();
}

void ServerContext::stopAll() {
  for (auto& w : workers) w->stop();
}

// Stays empty when stopAll was called without fail, which is how serve returns "" after stop().
std::string ServerContext::fatal() const {
  const std::lock_guard lock(fatalLock_);
  return fatal_;
}

void ServerContext::log(std::string_view message) const {
  if (settings.logSink)
    settings.logSink(base::logText(message));
  else
    base::logLine(message);
}

}  // namespace http
