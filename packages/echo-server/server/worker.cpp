// The worker: its loop's thread, the connections it adopts, the deadline
// heap, the idle trim, the load measure, its accept loop, and the read
// buffers it lends.
#include "server/worker.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <new>

#include "base/mapped_buffer.hpp"
#include "base/thread_cache.hpp"
#include "server/server_context.hpp"
#include "server/socket_io.hpp"

namespace http {
namespace {

// What is left to trim is looked at this often, while anything is.
constexpr std::chrono::seconds kTrimPeriod{1};

// The load is measured over periods at least this long, and a busy verdict
// holds for two of them: long enough for a thread's CPU clock (Windows
// counts it in scheduler ticks), short enough that a burst of load spreads
// within a few tens of milliseconds.
constexpr std::chrono::milliseconds kLoadPeriod{25};
// Busy: the loop's thread ran for 90 % of the period or more without once
// waiting for input (where the system counts waits).
constexpr uint64_t kBusyPercent = 90;

// "a.b.c.d:port", formatted by hand: the C library's formatted printing
// cost more than the rest of accepting.
std::string formatRemote(const os::PeerAddress& peer) {
  char text[sizeof "255.255.255.255:65535"];
  char* p = text;
  for (uint8_t octet : peer.ipv4) {
    p = std::to_chars(p, p + 3, octet).ptr;
    *p++ = '.';
  }
  p[-1] = ':';
  p = std::to_chars(p, p + 5, peer.port).ptr;
  return std::string(text, p);
}

}  // namespace

Worker::Worker(ServerContext& server, size_t index, std::error_code& ec)
    : server_(server), index_(index), loop_(ec), roots_(&Worker::rootFailed, this) {}

Worker::~Worker() = default;

// The line for an exception that left a coroutine; without the memory to
// write it, nothing.
void Worker::rootFailed(void* worker, std::exception_ptr e) {
  const char* what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    what = x.what();
  } catch (...) {
  }
  try {
    static_cast<Worker*>(worker)->server_.log(std::string("http: event loop: ") + what);
  } catch (const std::bad_alloc&) {
  }
}

void Worker::run() {
  loadRoom_.reserve(server_.workers.size());
  roots_.start(takeDelivered());
  if (os::eachLoopAccepts() || index_ == 0) roots_.start(acceptLoop());
  for (;;) {
    try {
      loop_.run(*this);
      break;
    } catch (...) {
      rootFailed(this, std::current_exception());
    }
  }
  // Everything suspended ends here, on its own thread: its frames and
  // buffers go back to this thread's caches, which are emptied last (they
  // have no destructors to do it at the thread's end).
  roots_.destroyAll();
  buffers_.clear();
  base::releaseThreadCaches();
}

void Worker::adopt(os::Accepted connection, ConnectionState state) {
  roots_.start(Connection::serve(server_, *this, std::move(connection), std::move(state)));
}

// Waits until another thread has delivered connections: its handle is
// posted to the loop once per batch.
struct Worker::InboxWait {
  Worker& w;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    const std::lock_guard lock(w.inboxLock_);
    w.inboxWaiter_ = h;
    if (!w.inbox_.empty() && !w.inboxPosted_) {
      w.inboxPosted_ = true;
      w.loop_.post(h);
    }
  }
  void await_resume() const noexcept {}
};

base::Task<void> Worker::takeDelivered() {
  for (;;) {
    co_await InboxWait{*this};
    std::vector<Delivered> batch;
    {
      const std::lock_guard lock(inboxLock_);
      batch.swap(inbox_);
      inboxPosted_ = false;
    }
    for (Delivered& d : batch) {
      try {
        adopt(std::move(d.connection), std::move(d.state));
      } catch (const std::bad_alloc&) {
        // No memory for its coroutine: the connection closes.
      }
    }
  }
}

void Worker::deliver(os::Accepted connection, ConnectionState state) {
  const std::lock_guard lock(inboxLock_);
  inbox_.push_back({std::move(connection), std::move(state)});
  if (inboxWaiter_ && !inboxPosted_) {
    inboxPosted_ = true;
    loop_.post(inboxWaiter_);
  }
}

// One worker at a time holds the turn to accept (ServerContext::accepting):
// the one a new connection would be placed on (placement.hpp), so a light
// load lands on one worker and only its loop wakes for new connections. It
// registers with the listener while it holds the turn, and passes the turn
// on when it gets busy (passAcceptTurn). Where one loop accepts for all
// (eachLoopAccepts() false), the first worker keeps the turn and places
// each connection itself.
struct Worker::AcceptTurn {
  Worker& w;
  bool await_ready() const noexcept { return w.holdsAcceptTurn(); }
  bool await_suspend(std::coroutine_handle<> h) {
    const std::lock_guard lock(w.inboxLock_);
    if (w.holdsAcceptTurn()) return false;
    w.acceptWaiter_ = h;
    return true;
  }
  void await_resume() const noexcept {}
};

bool Worker::holdsAcceptTurn() const { return server_.accepting.load(std::memory_order_acquire) == index_; }

void Worker::takeAcceptTurn() {
  const std::lock_guard lock(inboxLock_);
  if (acceptWaiter_) loop_.post(std::exchange(acceptWaiter_, {}));
}

// The worker a new connection would go to now takes the turn, if it is
// another that keeps up; this one stops accepting.
void Worker::passAcceptTurn(Clock::time_point now) {
  Worker* next = server_.acceptTurnTarget(*this, now);
  if (!next) return;
  server_.accepting.store(next->index(), std::memory_order_release);
  if (acceptor_) acceptor_->cancel();
  next->takeAcceptTurn();
}

// One connection a turn of the loop, each served at once until it first
// waits (a client usually sends its first request with it), beside the
// loop's other work.
base::Task<void> Worker::acceptLoop() {
  for (;;) {
    co_await AcceptTurn{*this};
    std::error_code ec;
    os::Acceptor acceptor(loop_, server_.listener, ec);
    if (ec) {
      server_.fail("accept tcp " + server_.listenAddress + ": " + os::acceptCallName() + ": " +
                   os::osText(ec));
      co_return;
    }
    acceptor_ = &acceptor;
    const bool turnPassed = co_await acceptWhileTurn(acceptor);
    acceptor_ = nullptr;
    if (!turnPassed) co_return;
  }
}

// Accepts until the turn passes (true) or accepting fails for good (false).
base::Task<bool> Worker::acceptWhileTurn(os::Acceptor& acceptor) {
  for (;;) {
    std::error_code ec;
    try {
      for (;;) {
        Worker& target = os::eachLoopAccepts() ? *this : server_.placeNew(*this);
        os::Accepted connection = co_await acceptor.accept(target.loop(), ec);
        if (ec) break;
        server_.acceptWorked();
        ConnectionState state{formatRemote(connection.peer),
                              {Clock::now() + server_.settings.readTimeout, DeadlinePassed::Head}};
        if (&target == this)
          adopt(std::move(connection), std::move(state));
        else
          target.deliver(std::move(connection), std::move(state));
      }
    } catch (const std::bad_alloc&) {
      // No memory for the connection's state: its socket is closed, and
      // accepting waits as after any lack of memory.
      ec = std::make_error_code(std::errc::not_enough_memory);
    }
    if (ec == os::Net::Cancelled) co_return !holdsAcceptTurn();
    std::string message =
        "accept tcp " + server_.listenAddress + ": " + os::acceptCallName() + ": " + os::osText(ec);
    if (!os::isTemporaryAcceptError(ec)) {
      server_.fail(message);
      co_return false;
    }
    co_await loop_.sleepUntil(server_.acceptBackOff(message));
    if (!holdsAcceptTurn()) co_return true;
  }
}

Worker* Worker::requestEnded(Clock::time_point now, bool canLeave) {
  if (trimAt_ == Clock::time_point::max()) {
    trimAt_ = now + kTrimPeriod;
    setWake();
  }
  if (measureLoad(now) && os::eachLoopAccepts() && holdsAcceptTurn()) passAcceptTurn(now);
  if (!canLeave || !busyAt(now)) return nullptr;
  return server_.handOffTarget(*this, now);
}

void Worker::add(SocketIo& s) {
  s.keptUntil = SocketIo::kNever;
  connections_.fetch_add(1, std::memory_order_relaxed);
}

void Worker::remove(SocketIo& s) {
  connections_.fetch_sub(1, std::memory_order_relaxed);
  unkeep(s);
}

void Worker::unkeep(SocketIo& s) {
  if (s.keptUntil == SocketIo::kNever) return;
  const size_t i = s.heapSlot;
  SocketIo* last = heap_.back();
  heap_.pop_back();
  if (last != &s) {
    place(i, last);
    siftUp(i);
    siftDown(last->heapSlot);
  }
  s.keptUntil = SocketIo::kNever;
}

void Worker::keepUnder(SocketIo& s, Clock::time_point when) {
  if (when >= s.keptUntil) return;
  if (s.keptUntil == SocketIo::kNever) {
    heap_.push_back(&s);
    s.heapSlot = heap_.size() - 1;
  }
  s.keptUntil = when;
  siftUp(s.heapSlot);
  if (heap_.front() == &s) setWake();
  assert(heap_.front()->keptUntil <= when && wake_ <= heap_.front()->keptUntil);
}

void Worker::place(size_t i, SocketIo* s) {
  heap_[i] = s;
  s->heapSlot = i;
}

void Worker::siftUp(size_t i) {
  SocketIo* s = heap_[i];
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (heap_[parent]->keptUntil <= s->keptUntil) break;
    place(i, heap_[parent]);
    i = parent;
  }
  place(i, s);
}

void Worker::siftDown(size_t i) {
  SocketIo* s = heap_[i];
  const size_t n = heap_.size();
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && heap_[child + 1]->keptUntil < heap_[child]->keptUntil) ++child;
    if (s->keptUntil <= heap_[child]->keptUntil) break;
    place(i, heap_[child]);
    i = child;
  }
  place(i, s);
}

void Worker::setWake() {
  const Clock::time_point first = heap_.empty() ? Clock::time_point::max() : heap_.front()->keptUntil;
  const Clock::time_point wake = std::min(first, trimAt_);
  if (wake == wake_) return;
  wake_ = wake;
  loop_.wakeAt(wake);
}

// Only what is due is touched: the sockets at the top of the heap whose
// time has come end their overdue waits (deadlineDue), and stay in the heap
// under the deadline they wait for now, or leave it.
void Worker::timeIsDue(Clock::time_point now) {
  wake_ = Clock::time_point::max();
  while (!heap_.empty() && heap_.front()->keptUntil <= now) {
    SocketIo* s = heap_.front();
    const Clock::time_point next = s->deadlineDue(now);
    if (next == SocketIo::kNever) {
      unkeep(*s);
      continue;
    }
    s->keptUntil = next;
    siftDown(0);
  }
  if (now >= trimAt_) trim(now);
  setWake();
}

// Gives back what the last period left unused: the mappings, the caches
// above their idle bounds, the read buffers and the allocator's free pages.
// Looked at again a period later while any of it is still held, then no more.
void Worker::trim(Clock::time_point now) {
  base::MappingPool& mappings = server_.bodies.mappings();
  mappings.trim(now);
  base::trimIdleThreadCaches();
  if (!std::exchange(buffersUsed_, false) && buffers_.size() > kIdleBuffers) buffers_.resize(kIdleBuffers);
  os::returnFreeMemory();
  const bool more = mappings.holdsAny() || base::threadCachesAboveIdle() || buffers_.size() > kIdleBuffers;
  trimAt_ = more ? now + kTrimPeriod : Clock::time_point::max();
}

bool Worker::measureLoad(Clock::time_point now) {
  const auto elapsed = now - periodStart_;
  if (elapsed < kLoadPeriod) return false;
  const os::ThreadUsage used = os::threadUsage();
  // The first period after an idle spell spans the idleness, and reads as
  // idle. A loop that waited for input even once in the period kept up
  // with it, however much of the CPU it used.
  const uint64_t wall = static_cast<uint64_t>(std::chrono::nanoseconds(elapsed).count());
  const bool saturated = (used.cpuNanos - periodUsage_.cpuNanos) * 100 >= wall * kBusyPercent;
  const bool neverWaited = !used.waitsKnown || used.waits == periodUsage_.waits;
  if (saturated && neverWaited)
    busyUntil_.store((now + 2 * kLoadPeriod).time_since_epoch().count(), std::memory_order_relaxed);
  periodStart_ = now;
  periodUsage_ = used;
  return true;
}

std::unique_ptr<char[]> Worker::takeBuffer() {
  buffersUsed_ = true;
  if (buffers_.empty()) return std::unique_ptr<char[]>(new char[kReadBufferBytes]);
  std::unique_ptr<char[]> b = std::move(buffers_.back());
  buffers_.pop_back();
  return b;
}

void Worker::giveBuffer(std::unique_ptr<char[]> b) noexcept {
  buffersUsed_ = true;
  if (buffers_.size() == kPooledBuffers) return;
  try {
    buffers_.push_back(std::move(b));
  } catch (const std::bad_alloc&) {
    // No room in the pool: the buffer is freed instead.
  }
}

}  // namespace http
