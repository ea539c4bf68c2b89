// The per-thread worker: registration for the deadline sweep (which also
// trims the body mappings kept for reuse), and the read-buffer pool.
#include "http/worker.hpp"

#include "http/mapped_buffer.hpp"
#include "http/socket_io.hpp"

namespace http {
namespace {
constexpr size_t kPooledBuffers = 256;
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
  timer_.expires_after(sweepInterval_);
  timer_.async_wait([this](std::error_code ec) {
    if (ec) return;
    sweep();
    startSweeping();
  });
}

void Worker::sweep() {
  auto now = SocketIo::Clock::now();
  for (size_t i = 0; i < sockets_.size(); ++i) sockets_[i]->expire(now);
  mappings_.trim(now);
}

std::unique_ptr<char[]> Worker::takeBuffer() {
  if (buffers_.empty()) return std::unique_ptr<char[]>(new char[kBufferSize]);
  auto b = std::move(buffers_.back());
  buffers_.pop_back();
  return b;
}

void Worker::giveBuffer(std::unique_ptr<char[]> b) {
  if (buffers_.size() < kPooledBuffers) buffers_.push_back(std::move(b));
}

}  // namespace http
