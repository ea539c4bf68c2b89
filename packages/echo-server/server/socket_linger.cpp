// The lingering close: half-close, then wait a while, or read until the
// peer's end, before the socket closes. Kept apart from the hot paths of
// socket_io.cpp, whose inlining the timer's code would otherwise change.
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>

#include "server/socket_io.hpp"

namespace http {

asio::awaitable<void> SocketIo::lingeringClose(std::chrono::milliseconds delay, Linger linger) {
  std::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  asio::steady_timer timer(socket_.get_executor(), delay);
  if (linger == Linger::Refuse) {
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return;
  }
  // The timer ends the wait for input by cancelling it. Its handler may
  // run after this frame has gone, or just after the wait has completed
  // anyway, so what it knows is kept apart from both.
  struct Expiry {
    bool waiting = true;
    bool expired = false;
  };
  auto expiry = std::make_shared<Expiry>();
  timer.async_wait([this, expiry](std::error_code ec) {
    if (ec || !expiry->waiting) return;
    expiry->expired = true;
    std::error_code ignored;
    socket_.cancel(ignored);
  });
  readDeadline_ = Clock::now() + delay;  // the sweep, a little later, as well
  while (!expiry->expired && discardArrived()) {
    std::error_code ec;
    co_await waitReadable(ec);
    if (waitResult(ec)) break;
  }
  expiry->waiting = false;
}

// Reads and throws away what has arrived, a fair share at most before the
// thread's other connections get a turn. False at the peer's end of stream
// or on an error, true when the rest has to be waited for.
bool SocketIo::discardArrived() {
  char sink[4096];
  for (size_t total = 0; total < kFairShare;) {
    std::error_code ec;
    total += socket_.read_some(asio::buffer(sink), ec);
    if (ec) return ec == asio::error::would_block || ec == asio::error::try_again;
  }
  return true;
}

}  // namespace http
