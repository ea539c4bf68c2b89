// The per-thread worker: registration for the deadline sweep (which also
// trims the body mappings and the thread's caches), and the read buffers.
#include "server/worker.hpp"

#include "base/mapped_buffer.hpp"
#include "base/thread_cache.hpp"
#include "server/socket_io.hpp"

namespace http {
namespace {

using Buffer = std::unique_ptr<char[]>;

size_t bufferBytes(const Buffer& b) { return b ? Worker::kBufferSize : 0; }

// Read buffers that connections gave back when they went idle or closed.
thread_local base::ThreadCache<
    Buffer,
    base::CacheLimits{
        .slots = 256, .most = Worker::kBufferSize, .idleSlots = 16, .idleMost = Worker::kBufferSize},
    bufferBytes>
    readBuffers;

// A cache unused for this long is trimmed to what it keeps while idle.
constexpr std::chrono::seconds kCacheIdlePeriod{1};

}  // namespace

Worker::Worker(std::chrono::milliseconds sweepInterval, base::MappingPool& mappings)
    : sweepInterval_(sweepInterval), mappings_(mappings) {
  loop_.emplace(ASIO_CONCURRENCY_HINT_UNSAFE_IO);
  timer_.emplace(*loop_);
}

Worker::~Worker() {
  // Ending the loop destroys the connections suspended in it, and each
  // unregisters its socket from this worker as it goes: the loop ends
  // while everything else here still stands.
  timer_.reset();
  loop_.reset();
}

void Worker::add(SocketIo* s) {
  s->sweepSlot = sockets_.size();
  sockets_.push_back(s);
}

void Worker::remove(SocketIo* s) {
  SocketIo* last = sockets_.back();
  sockets_[s->sweepSlot] = last;
  last->sweepSlot = s->sweepSlot;
  sockets_.pop_back();
}

void Worker::startSweeping() {
  timer_->expires_after(sweepInterval_);
  timer_->async_wait([this](std::error_code ec) {
    if (ec) return;
    sweep();
    startSweeping();
  });
}

void Worker::sweep() {
  auto now = SocketIo::Clock::now();
  for (size_t i = 0; i < sockets_.size(); ++i) sockets_[i]->expire(now);
  mappings_.trim(now);
  if (now - lastCacheTrim_ >= kCacheIdlePeriod) {
    base::trimIdleThreadCaches();
    lastCacheTrim_ = now;
  }
}

std::unique_ptr<char[]> Worker::takeBuffer() {
  Buffer b = readBuffers.take();
  if (!b) b = std::unique_ptr<char[]>(new char[kBufferSize]);
  return b;
}

void Worker::giveBuffer(std::unique_ptr<char[]> b) { readBuffers.give(std::move(b)); }

}  // namespace http
