// The per-thread worker: the deadline timer armed for the earliest wait,
// the idle trim of the body mappings, the thread's caches and the
// allocator, the load measure, and the read buffers.
#include "server/worker.hpp"

#include "base/mapped_buffer.hpp"
#include "base/thread_cache.hpp"
#include "os/os.hpp"
#include "server/socket_io.hpp"

namespace http {
namespace {

using Buffer = std::unique_ptr<char[]>;

size_t bufferBytes(const Buffer& b) { return b ? Worker::kReadBufferBytes : 0; }

// Read buffers that connections gave back when they went idle or closed.
thread_local base::ThreadCache<Buffer,
                               base::CacheLimits{.slots = 256,
                                                 .most = Worker::kReadBufferBytes,
                                                 .idleSlots = 16,
                                                 .idleMost = Worker::kReadBufferBytes},
                               bufferBytes>
    readBuffers;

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

}  // namespace

Worker::Worker(base::MappingPool& mappings) : mappings_(mappings) {
  loop_.emplace(ASIO_CONCURRENCY_HINT_UNSAFE_IO);
  deadlineTimer_.emplace(*loop_);
  trimTimer_.emplace(*loop_);
}

Worker::~Worker() {
  // Ending the loop destroys the connections suspended in it, and each
  // unregisters its socket from this worker as it goes: the loop ends
  // while everything else here still stands.
  deadlineTimer_.reset();
  trimTimer_.reset();
  loop_.reset();
}

void Worker::add(SocketIo* s) {
  s->slot = sockets_.size();
  sockets_.push_back(s);
  connections_.fetch_add(1, std::memory_order_relaxed);
}

void Worker::remove(SocketIo* s) {
  SocketIo* last = sockets_.back();
  sockets_[s->slot] = last;
  last->slot = s->slot;
  sockets_.pop_back();
  connections_.fetch_sub(1, std::memory_order_relaxed);
}

void Worker::armFor(Clock::time_point deadline) {
  armedFor_ = deadline;
  deadlineTimer_->expires_at(deadline);
  deadlineTimer_->async_wait([this](std::error_code ec) {
    if (!ec) expireDue();
  });
}

void Worker::expireDue() {
  armedFor_ = Clock::time_point::max();
  const Clock::time_point now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  for (SocketIo* s : sockets_) next = std::min(next, s->expireIfDue(now));
  if (next != Clock::time_point::max()) armFor(next);
}

bool Worker::requestDone(Clock::time_point now) {
  if (!trimArmed_) armTrim();
  measureLoad(now);
  return busyAt(now);
}

void Worker::armTrim() {
  trimArmed_ = true;
  trimTimer_->expires_after(kTrimPeriod);
  trimTimer_->async_wait([this](std::error_code ec) {
    trimArmed_ = false;
    if (!ec) trim();
  });
}

// Gives back what the last period left unused: the mappings, the caches
// above their idle bounds, and the allocator's free pages. Looked at again
// a period later while any of it is still held, then no more.
void Worker::trim() {
  mappings_.trim(Clock::now());
  base::trimIdleThreadCaches();
  os::returnFreeMemory();
  if (mappings_.holdsAny() || base::threadCachesAboveIdle()) armTrim();
}

void Worker::measureLoad(Clock::time_point now) {
  const auto elapsed = now - periodStart_;
  if (elapsed < kLoadPeriod) return;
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
}

std::unique_ptr<char[]> Worker::takeBuffer() {
  Buffer b = readBuffers.take();
  if (!b) b = std::unique_ptr<char[]>(new char[kReadBufferBytes]);
  return b;
}

void Worker::giveBuffer(std::unique_ptr<char[]> b) { readBuffers.give(std::move(b)); }

}  // namespace http
