// Socket reads and writes that give up at the connection's deadlines, and
// the errors that name the deadline that passed.
#include "server/socket_io.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cassert>
#include <span>
#include <string>

#include "os/os.hpp"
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

SocketIo::SocketIo(Worker& worker, asio::ip::tcp::socket socket)
    : worker_(worker), socket_(std::move(socket)) {
  worker_.add(this);
}

SocketIo::~SocketIo() { worker_.remove(this); }

SocketIo::Clock::time_point SocketIo::expireIfDue(Clock::time_point now) {
  if (waiting_ == Wait::None) return kNever;
  const auto deadline = waiting_ == Wait::Read ? readDeadline_ : writeDeadline_;
  if (now < deadline) return deadline;
  cancelled_ = true;
  std::error_code ignored;
  socket_.cancel(ignored);
  return kNever;
}

void SocketIo::startWait(Wait w) {
  waiting_ = w;
  const auto deadline = w == Wait::Read ? readDeadline_ : writeDeadline_;
  if (deadline != kNever) worker_.watch(deadline);
  assert(deadline == kNever || worker_.armedFor() <= deadline);
}

asio::awaitable<size_t> SocketIo::readArriving(os::ReadSink& sink, std::error_code& ec) {
  startWait(Wait::Read);
  return os::readArriving(socket_, sink, readState_, ec);
}

asio::awaitable<void> SocketIo::waitReadable(std::error_code& ec) {
  startWait(Wait::Read);
  movedSinceWait_ = 0;
  return os::waitReadable(socket_, ec);
}

std::error_code SocketIo::waitResult(std::error_code ec) {
  const Wait waited = waiting_;
  waiting_ = Wait::None;
  if (cancelled_ || ec == asio::error::operation_aborted) {
    cancelled_ = false;
    return waited == Wait::Write ? DeadlinePassed::Write : reading_;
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

asio::awaitable<size_t> SocketIo::readSome(char* dst, size_t n, std::error_code& ec) {
  if (Clock::now() >= readDeadline_) {
    ec = reading_;
    co_return 0;
  }
  SpanSink sink(dst, n);
  const size_t got = co_await readArriving(sink, ec);
  if ((ec = waitResult(ec))) co_return 0;
  // A read that emptied the socket makes the next one wait; one that keeps
  // finding bytes counts towards the fair share.
  movedSinceWait_ = readState_.drained ? 0 : movedSinceWait_ + got;
  if (movedSinceWait_ >= kFairShare) co_await yieldTurn();
  co_return got;
}

namespace {

// The parts not yet sent, as buffers for one system call; returns their count.
size_t gather(const SocketIo::Parts& parts, std::array<asio::const_buffer, 4>& bufs) {
  size_t count = 0;
  for (std::string_view p : parts)
    if (!p.empty()) bufs[count++] = asio::buffer(p.data(), p.size());
  return count;
}

void consume(SocketIo::Parts& parts, size_t n) {
  for (std::string_view& p : parts) {
    size_t used = std::min(n, p.size());
    p.remove_prefix(used);
    n -= used;
  }
}

}  // namespace

bool SocketIo::sendNow(Parts& parts, std::error_code& ec) {
  ec.clear();
  while (true) {
    std::array<asio::const_buffer, 4> bufs;
    size_t count = gather(parts, bufs);
    if (count == 0) return true;
    if (writeFailed_) {
      ec = asio::error::broken_pipe;
      return true;
    }
    if (Clock::now() >= writeDeadline_) {
      writeFailed_ = true;
      ec = DeadlinePassed::Write;
      return true;
    }
    size_t n = socket_.write_some(std::span<const asio::const_buffer>(bufs.data(), count), ec);
    if (ec) {
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec.clear();
        return false;
      }
      writeFailed_ = true;
      return true;
    }
    movedSinceWait_ += n;
    sent_ += n;
    consume(parts, n);
  }
}

asio::awaitable<std::error_code> SocketIo::send(Parts parts) {
  std::error_code ec;
  while (!sendNow(parts, ec)) {
    // Lives in this frame for as long as a send with the wait may use it.
    std::array<asio::const_buffer, 4> bufs;
    const size_t count = gather(parts, bufs);
    startWait(Wait::Write);
    movedSinceWait_ = 0;
    size_t sent =
        co_await os::sendWhenWritable(socket_, std::span<const asio::const_buffer>(bufs.data(), count), ec);
    if ((ec = waitResult(ec))) {
      writeFailed_ = true;
      break;
    }
    sent_ += sent;
    consume(parts, sent);
  }
  if (!ec && movedSinceWait_ >= kFairShare) co_await yieldTurn();
  co_return ec;
}

// A transfer that keeps finding the socket ready (a large body arriving as
// fast as it is read, an echo to a fast reader) would hold the thread
// until it ends; every so often its turn goes to the thread's others.
asio::awaitable<void> SocketIo::yieldTurn() {
  movedSinceWait_ = 0;
  co_await asio::post(socket_.get_executor(), asio::use_awaitable);
}

}  // namespace http
