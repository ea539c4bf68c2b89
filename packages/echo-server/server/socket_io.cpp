// Socket reads and writes that give up at the connection's deadlines, the
// errors that name the deadline that passed, and the lingering close.
#include "server/socket_io.hpp"

#include <algorithm>
#include <cassert>
#include <span>
#include <string>

#include "server/worker.hpp"

namespace http {

const std::error_category& deadlineCategory() {
  struct Category : std::error_category {
    const char* name() const noexcept override { return "http.deadline"; }
    std::string message(int d) const override {
      switch (static_cast<DeadlinePassed>(d)) {
        case DeadlinePassed::Idle:
          return "i/o timeout: no next request within the idle wait";
        case DeadlinePassed::Head:
          return "i/o timeout: the request head did not arrive in time";
        case DeadlinePassed::Body:
          return "i/o timeout: the request body did not arrive in time";
        case DeadlinePassed::Write:
          return "i/o timeout: the reply was not written in time";
        case DeadlinePassed::Linger:
          return "i/o timeout: the lingering close ended";
      }
      return "i/o timeout";
    }
  };
  static const Category category;
  return category;
}

SocketIo::SocketIo(Worker& worker, os::Accepted&& connection, std::error_code& ec)
    : worker_(worker), socket_(worker.loop(), std::move(connection), ec) {
  worker_.add(*this);
}

SocketIo::~SocketIo() { worker_.remove(*this); }

void SocketIo::startWait(Wait w) {
  waiting_ = w;
  worker_.keepUnder(*this, w == Wait::Read ? read_.when : write_.when);
}

SocketIo::Clock::time_point SocketIo::deadlineDue(Clock::time_point now) {
  if (waiting_ == Wait::None) return kNever;
  const Clock::time_point deadline = waiting_ == Wait::Read ? read_.when : write_.when;
  if (now < deadline) return deadline;
  cancelled_ = true;
  socket_.cancel();
  return kNever;
}

std::error_code SocketIo::waitResult(std::error_code ec) {
  const Wait waited = waiting_;
  waiting_ = Wait::None;
  if (cancelled_ || ec == os::Net::Cancelled) {
    cancelled_ = false;
    return waited == Wait::Write ? write_.what : read_.what;
  }
  return ec;
}

namespace {

// A read into memory the caller already holds.
class SpanSink final : public os::ReadSink {
 public:
  SpanSink(char* p, size_t n) : room_(p, n) {}
  std::span<char> space() override { return room_; }
  void settle(size_t) override {}

 private:
  std::span<char> room_;
};

}  // namespace

// A transfer that keeps finding the socket ready (a large body arriving as
// fast as it is read, an echo to a fast reader) would hold the thread
// until it ends; every so often its turn goes to the thread's others.
struct SocketIo::YieldTurn {
  os::Loop& loop;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { loop.post(h); }
  void await_resume() const noexcept {}
};

SocketIo::YieldTurn SocketIo::yieldTurn() {
  movedSinceWait_ = 0;
  return YieldTurn{worker_.loop()};
}

base::Task<size_t> SocketIo::readSome(char* dst, size_t n, std::error_code& ec) {
  if (Clock::now() >= read_.when) {
    ec = read_.what;
    co_return 0;
  }
  SpanSink sink(dst, n);
  const size_t got = co_await readArriving(sink, ec);
  ec = waitResult(ec);
  if (ec) co_return 0;
  // A read that emptied the socket makes the next one wait; one that keeps
  // finding bytes counts towards the fair share.
  movedSinceWait_ = socket_.drained() ? 0 : movedSinceWait_ + got;
  if (movedSinceWait_ >= kFairShare) co_await yieldTurn();
  co_return got;
}

bool SocketIo::sendNow(Parts& parts, std::error_code& ec) {
  ec.clear();
  while (std::any_of(parts.begin(), parts.end(), [](std::string_view p) { return !p.empty(); })) {
    if (writeFailed_) {
      ec = std::make_error_code(std::errc::broken_pipe);
      return true;
    }
    if (Clock::now() >= write_.when) {
      writeFailed_ = true;
      ec = write_.what;
      return true;
    }
    const size_t n = socket_.sendNow(parts, ec);
    movedSinceWait_ += n;
    sent_ += n;
    if (ec == os::Net::WouldBlock) {
      ec.clear();
      return false;
    }
    if (ec) {
      writeFailed_ = true;
      return true;
    }
  }
  return true;
}

base::Task<std::error_code> SocketIo::send(Parts parts) {
  std::error_code ec;
  while (!sendNow(parts, ec)) {
    startWait(Wait::Write);
    movedSinceWait_ = 0;
    const size_t sent = co_await socket_.send(parts, ec);
    ec = waitResult(ec);
    if (ec) {
      writeFailed_ = true;
      break;
    }
    sent_ += sent;
  }
  if (!ec && movedSinceWait_ >= kFairShare) co_await yieldTurn();
  co_return ec;
}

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
base::Task<void> SocketIo::lingeringClose(std::chrono::milliseconds silence) {
  socket_.shutdownSend();
  const Clock::time_point end = Clock::now() + kLingerAtMost;
  size_t discarded = 0;
  while (discarded < kLingerBytesAtMost) {
    const size_t got = discardArrived();
    if (got == kPeerDone) break;
    discarded += got;
    const Clock::time_point now = Clock::now();
    if (now >= end) break;
    setDeadlines({std::min(end, now + silence), DeadlinePassed::Linger}, write_);
    std::error_code ec;
    startWait(Wait::Read);
    movedSinceWait_ = 0;
    co_await socket_.readable(ec);
    ec = waitResult(ec);
    if (ec) break;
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
    total += socket_.readNow(std::span<char>(sink), ec);
    if (ec) return ec == os::Net::WouldBlock ? total : kPeerDone;
  }
  return total;
}

}  // namespace http
