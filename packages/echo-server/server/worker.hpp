#pragma once
// Per-thread state: the event loop and the sockets it serves, their
// deadlines kept by one timer armed for the earliest, the idle trim of
// memory, the read buffers, and the measure of how busy the loop is that
// decides where connections go. A worker with no connection and nothing
// left to trim has no timer armed: it wakes for nothing.
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "os/os.hpp"

namespace base {
class MappingPool;
}

namespace http {

class SocketIo;

class Worker {
 public:
  using Clock = std::chrono::steady_clock;
  // The size of every read buffer a worker lends.
  static constexpr size_t kReadBufferBytes = 4096;

  explicit Worker(base::MappingPool& mappings);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  asio::io_context& context() { return *loop_; }
  // Sockets are listed while they live.
  void add(SocketIo* s);
  void remove(SocketIo* s);
  // A socket of this worker starts waiting until `deadline`.
  //
  // Invariant: the deadline timer is armed for `armedFor_`, no later than
  // the deadline of any socket that waits; a wait starting with an earlier
  // deadline moves it (the only timer call a request can cost, and a rare
  // one: a request's deadlines come later than those before it). When it
  // fires, the waits that are due end and it is armed for the earliest
  // deadline left, or not at all.
  void watch(Clock::time_point deadline) {
    if (deadline < armedFor_) armFor(deadline);
  }
  Clock::time_point armedFor() const { return armedFor_; }

  // A connection finished a request, at `now`: the moment to measure the
  // load and to make sure what the request left in memory is trimmed.
  // Returns whether the loop is busy.
  bool requestDone(Clock::time_point now);

  // Whether the loop used nearly all of its CPU in its last measured
  // period, at `now`; any thread may ask.
  bool busyAt(Clock::time_point now) const {
    return now.time_since_epoch().count() < busyUntil_.load(std::memory_order_relaxed);
  }
  // Connections served now; any thread may ask.
  unsigned connections() const { return connections_.load(std::memory_order_relaxed); }

  // From, and back to, the calling thread's cache of read buffers.
  std::unique_ptr<char[]> takeBuffer();
  void giveBuffer(std::unique_ptr<char[]> b);

 private:
  void armFor(Clock::time_point deadline);
  void expireDue();
  void armTrim();
  void trim();
  void measureLoad(Clock::time_point now);

  std::vector<SocketIo*> sockets_;
  base::MappingPool& mappings_;
  Clock::time_point armedFor_ = Clock::time_point::max();
  bool trimArmed_ = false;
  // The load: CPU time used, and waits for input, over a period of at least
  // kLoadPeriod, sampled at the end of requests with the time the
  // connection read anyway; the thread's usage is read once per period at
  // most.
  Clock::time_point periodStart_{};
  os::ThreadUsage periodUsage_{};
  // The steady clock's count up to which the loop counts as busy.
  std::atomic<Clock::rep> busyUntil_{0};
  std::atomic<unsigned> connections_{0};
  // Each socket is only ever used from its worker's thread, so the reactor
  // needs no locking for I/O; posting from other threads stays safe. Held
  // apart so the destructor can end the loop before anything else here.
  std::optional<asio::io_context> loop_;
  std::optional<asio::steady_timer> deadlineTimer_;
  std::optional<asio::steady_timer> trimTimer_;
};

}  // namespace http
