#pragma once
// What lives as long as the server and is borrowed by every coroutine it
// runs: the settings, the plan sized to the machine, the store of held
// bodies, the listener and the workers, and the placement rule's inputs.
// Each worker ends its coroutines on its own thread before serving ends, so
// none of them outlives what it borrows.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "os/loop.hpp"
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

  // Where one loop accepts for all (`asking`'s): the worker a new
  // connection goes to.
  Worker& placeNew(Worker& asking);
  // The worker that should hold the turn to accept instead of `holder`,
  // which does now: the one a new connection would go to, when that is
  // another one that is not busy; else nullptr.
  Worker* acceptTurnTarget(Worker& holder, Worker::Clock::time_point now);
  // The worker a connection of busy worker `from` goes to, or nullptr
  // (placement.hpp); never where sockets stay with their loop.
  Worker* handOffTarget(Worker& from, Worker::Clock::time_point now);

  // Accepting failed for a while (descriptors or memory ran out): every
  // worker waits until the time returned, 5 ms after the first failure,
  // twice as long after each failure that follows a wait, at most 1 s. Only
  // the failure that starts a wait is logged, so one run of doubling delays
  // shows however many workers accept. A connection accepted ends the run.
  Worker::Clock::time_point acceptBackOff(const std::string& message);
  void acceptWorked() {
    if (acceptDelay_.load(std::memory_order_relaxed).count() != 0) resetAcceptDelay();
  }

  // Serving ends for good with `message` (the first one wins); every
  // worker's loop stops.
  void fail(std::string message);
  void stopAll();

  // Writes one log line to the settings' sink, or to standard error.
  void log(std::string_view message) const;

  const ServerSettings settings;
  const RuntimePlan plan;
  BodyStore bodies;
  os::Listener listener;
  std::string listenAddress;  // "127.0.0.1:9922", for error texts
  std::vector<std::unique_ptr<Worker>> workers;
  // Workers [0, running) serve; the others got no thread and get no connection.
  std::atomic<size_t> running{0};
  // The worker that holds the turn to accept (worker.hpp).
  std::atomic<size_t> accepting{0};

  std::string fatal() const;

 private:
  void resetAcceptDelay();

  const bool canMove_;
  std::mutex acceptLock_;
  std::atomic<std::chrono::milliseconds> acceptDelay_{std::chrono::milliseconds(0)};
  Worker::Clock::time_point acceptPausedUntil_{};
  mutable std::mutex fatalLock_;
  std::string fatal_;
};

}  // namespace http
