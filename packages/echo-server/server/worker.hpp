#pragma once
// A worker: an event loop on a thread of its own that accepts its own
// connections while it holds the turn to (or, where one loop accepts for
// all, is handed them), serves
// them, keeps their deadlines in order, trims its memory when idle, and
// measures how busy it is. A worker with no connection and nothing left to
// trim has no wake-up set: it sleeps until something arrives.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base/task.hpp"
#include "os/loop.hpp"
#include "os/os.hpp"
#include "server/connection.hpp"
#include "server/placement.hpp"

namespace http {

class ServerContext;
class SocketIo;

class Worker final : os::LoopClient {
 public:
  using Clock = os::Clock;
  // The size of every read buffer a worker lends.
  static constexpr size_t kReadBufferBytes = 4096;

  // `ec` when the system gives no event loop.
  Worker(ServerContext& server, size_t index, std::error_code& ec);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  os::Loop& loop() { return loop_; }
  size_t index() const { return index_; }

  // The worker's thread: runs the loop until stop(), then ends every
  // coroutine of the worker and empties the thread's caches, on this thread.
  void run();
  // Any thread.
  void stop() { loop_.stop(); }

  // The one entry for a connection, accepted here or handed on by another
  // worker: serves it on this worker's thread, as `state` says. deliver()
  // is the same from any thread: the connection is adopted in a later turn
  // of this worker's loop.
  void adopt(os::Accepted connection, ConnectionState state);
  void deliver(os::Accepted connection, ConnectionState state);

  // The hook at the end of each request, at `now`: makes sure what the
  // request left in memory is trimmed, measures the load and, when this
  // worker is busy and the connection may leave (`canLeave`: between
  // requests with nothing of the next read), names the worker it goes to;
  // else nullptr.
  Worker* requestEnded(Clock::time_point now, bool canLeave);

  // Sockets are counted while they live, and kept in the order of their
  // deadlines while they wait.
  void add(SocketIo& s);
  void remove(SocketIo& s);
  // Keeps the socket under `when`: the worker calls s.deadlineDue() at that
  // time or before.
  //
  // Invariant: every socket with a wait whose deadline is `when` is in the
  // heap under a time no later than `when`, and the loop's wake-up is set no
  // later than the heap's first. Deadlines only move later as a request goes
  // on, so a request usually costs no heap operation: the socket stays
  // under its old, earlier time, and when that comes, it is kept under the
  // deadline it waits for then (deadlineDue), or leaves the heap.
  void keepUnder(SocketIo& s, Clock::time_point when);

  // Whether the loop used nearly all of its CPU in its last measured
  // period, at `now`, and the connections it serves: any thread may ask.
  bool busyAt(Clock::time_point now) const {
    return now.time_since_epoch().count() < busyUntil_.load(std::memory_order_relaxed);
  }
  unsigned connections() const { return connections_.load(std::memory_order_relaxed); }

  // Read buffers of kReadBufferBytes, from and back to this worker's pool
  // (used on its thread only). Keeps: buffers given back, at most
  // kPooledBuffers; idle: kIdleBuffers once a trim finds the pool unused.
  std::unique_ptr<char[]> takeBuffer();
  void giveBuffer(std::unique_ptr<char[]> b) noexcept;
  static constexpr size_t kPooledBuffers = 256;
  static constexpr size_t kIdleBuffers = 16;

  // Room for every worker's load, for the placement decisions this worker
  // makes (ServerContext), kept so that they allocate nothing.
  std::vector<WorkerLoad>& loadRoom() { return loadRoom_; }

 private:
  void timeIsDue(Clock::time_point now) override;
  void setWake();
  void trim(Clock::time_point now);
  // Measures the load once a period has passed; whether it did.
  bool measureLoad(Clock::time_point now);
  base::Task<void> acceptLoop();
  base::Task<bool> acceptWhileTurn(os::Acceptor& acceptor);
  struct AcceptTurn;
  bool holdsAcceptTurn() const;
  void passAcceptTurn(Clock::time_point now);
  // Any thread: this worker now holds the turn to accept.
  void takeAcceptTurn();
  base::Task<void> takeDelivered();
  struct InboxWait;
  static void rootFailed(void* worker, std::exception_ptr e);

  // The deadline heap: a min-heap of sockets by keptUntil.
  void siftUp(size_t i);
  void siftDown(size_t i);
  void place(size_t i, SocketIo* s);
  void unkeep(SocketIo& s);

  ServerContext& server_;
  const size_t index_;
  os::Loop loop_;
  base::TaskRoots roots_;
  std::vector<SocketIo*> heap_;
  Clock::time_point wake_ = Clock::time_point::max();  // as set on the loop
  Clock::time_point trimAt_ = Clock::time_point::max();
  // The load: CPU time used, and waits for input, over a period of at least
  // kLoadPeriod, sampled at the end of requests with the time the
  // connection read anyway; the thread's usage is read once per period at
  // most.
  Clock::time_point periodStart_{};
  os::ThreadUsage periodUsage_{};
  std::atomic<Clock::rep> busyUntil_{0};
  std::atomic<unsigned> connections_{0};
  std::vector<std::unique_ptr<char[]>> buffers_;
  std::vector<WorkerLoad> loadRoom_;
  bool buffersUsed_ = false;
  // Connections handed on from other threads, adopted by takeDelivered().
  struct Delivered {
    os::Accepted connection;
    ConnectionState state;
  };
  std::mutex inboxLock_;
  std::vector<Delivered> inbox_;
  std::coroutine_handle<> inboxWaiter_;
  bool inboxPosted_ = false;
  // The accept loop, parked while another worker holds the turn (under
  // inboxLock_), and its acceptor while it holds it.
  std::coroutine_handle<> acceptWaiter_;
  os::Acceptor* acceptor_ = nullptr;
};

}  // namespace http
