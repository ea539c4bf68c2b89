// The lingering close: half-close, then read and throw away what the peer
// still sends, within bounds, before the socket closes. Kept apart from
// the hot paths of socket_io.cpp, whose inlining this code would change.
#include <algorithm>

#include "server/socket_io.hpp"

namespace http {
namespace {

// A peer that keeps sending is read this long at most, and this much.
constexpr std::chrono::seconds kLingerAtMost{30};
constexpr size_t kLingerBytesAtMost = size_t{1} << 30;

}  // namespace

// A peer that sends its whole request before it reads (wget, Python's
// httpx) is still sending when its reply is done: what it sends is read and
// thrown away, so the close that ends the wait resets nothing and the reply
// it has not read yet stays readable. The wait ends at the peer's end of
// stream, after `silence` with nothing arriving, or at the bounds above.
asio::awaitable<void> SocketIo::lingeringClose(std::chrono::milliseconds silence) {
  std::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  const Clock::time_point end = Clock::now() + kLingerAtMost;
  size_t discarded = 0;
  while (discarded < kLingerBytesAtMost) {
    const size_t got = discardArrived();
    if (got == kPeerDone) break;
    discarded += got;
    const Clock::time_point now = Clock::now();
    if (now >= end) break;
    reading_ = DeadlinePassed::Linger;
    readDeadline_ = std::min(end, now + silence);
    std::error_code ec;
    co_await waitReadable(ec);
    if (waitResult(ec)) break;
  }
}

// Reads and throws away what has arrived, a fair share at most before the
// thread's other connections get a turn; returns how much, or kPeerDone at
// the peer's end of stream or on an error.
size_t SocketIo::discardArrived() {
  char sink[4096];
  size_t total = 0;
  while (total < kFairShare) {
    std::error_code ec;
    total += socket_.read_some(asio::buffer(sink), ec);
    if (ec) return ec == asio::error::would_block || ec == asio::error::try_again ? total : kPeerDone;
  }
  return total;
}

}  // namespace http
