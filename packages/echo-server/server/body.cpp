// Reading the request body: by declared length straight from the read
// buffer or the socket, or through the chunked decoder, with the interim
// reply sent through before the first read; draining what the handler
// leaves unread.
#include "server/body.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/thread_cache.hpp"
#include "server/body_store.hpp"
#include "server/interim_reply.hpp"
#include "server/read_buffer.hpp"
#include "server/socket_io.hpp"

namespace http {
namespace {

// Room for bytes that are read only to be thrown away. A discard waits
// while it reads, so it takes the room out for its length.
constexpr size_t kDiscardRoom = 16 << 10;
using DiscardRoom = std::unique_ptr<char[]>;
size_t discardRoomBytes(const DiscardRoom& room) { return room ? kDiscardRoom : 0; }
thread_local base::ThreadCache<DiscardRoom, base::CacheLimits{.most = kDiscardRoom, .idleMost = kDiscardRoom},
                               discardRoomBytes>
    discardSpace;

}  // namespace

// Plain forwarders, not coroutines: the reader's coroutine is the one awaited.
base::Task<size_t> Body::read(char* dst, size_t n, std::error_code& ec) { return reader_->read(dst, n, ec); }
base::Task<std::error_code> Body::readAll(StoredBody& out, size_t limit) {
  return reader_->readAll(out, limit);
}
base::Task<bool> Body::skip(size_t limit) { return reader_->skip(limit); }
void Body::close() { reader_->close(); }
BodyStore& Body::store() { return reader_->store(); }

void BodyReader::start(int64_t contentLength, bool closeAsked) {
  closeAsked_ = closeAsked;
  if (contentLength < 0) {
    mode_ = Mode::Chunked;
  } else if (contentLength > 0) {
    mode_ = Mode::Length;
    remaining_ = static_cast<uint64_t>(contentLength);
  }
}

std::error_code BodyReader::end() {
  state_ = State::Ended;
  return os::Net::EndOfStream;
}

std::error_code BodyReader::fail(std::error_code ec) {
  if (ec == os::Net::EndOfStream) ec = BodyError::Truncated;
  state_ = State::Failed;
  error_ = ec;
  return ec;
}

std::error_code BodyReader::overrunLimit() {
  overrun_ = true;
  return BodyError::TooLarge;
}

// Not a coroutine: a read the handler may make costs no frame of its own.
base::Task<size_t> BodyReader::read(char* dst, size_t n, std::error_code& ec) {
  if (closed_) return refuseClosed(ec);
  return readOpen(dst, n, ec);
}

base::Task<size_t> BodyReader::refuseClosed(std::error_code& ec) {
  ec = BodyError::Closed;
  co_return 0;
}

// Every read of the body, the handler's and the drains', comes here.
base::Task<size_t> BodyReader::readOpen(char* dst, size_t n, std::error_code& ec) {
  ec.clear();
  if (state_ == State::Failed) {
    ec = error_;
    co_return 0;
  }
  if (state_ == State::Ended || mode_ == Mode::None) {
    ec = end();
    co_return 0;
  }
  if (n == 0) co_return 0;
  if (interim_.due()) {
    const std::error_code err = co_await interim_.send(io_);
    if (err) {
      ec = fail(err);
      co_return 0;
    }
  }
  if (mode_ == Mode::Chunked) co_return co_await readChunked(dst, n, ec);

  size_t want = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
  size_t got;
  if (buffer_.hasUnread()) {
    const std::string_view in = buffer_.unread();
    got = std::min(want, in.size());
    std::memcpy(dst, in.data(), got);
    buffer_.consume(got);
  } else {
    // Large bodies go straight from the socket to the reader.
    got = co_await io_.readSome(dst, want, ec);
    if (ec) {
      ec = fail(ec);
      co_return 0;
    }
  }
  remaining_ -= got;
  if (remaining_ == 0) state_ = State::Ended;
  co_return got;
}

base::Task<size_t> BodyReader::readChunked(char* dst, size_t n, std::error_code& ec) {
  for (;;) {
    if (buffer_.hasUnread()) {
      // Feeding at most n bytes keeps any data run within dst.
      const std::string_view in = buffer_.unread().substr(0, n);
      auto step = decoder_.feed(in);
      buffer_.consume(step.consumed);
      switch (step.status) {
        case ChunkedDecoder::Status::Data:
          std::memcpy(dst, in.data() + step.dataOffset, step.dataLength);
          co_return step.dataLength;
        case ChunkedDecoder::Status::Done:
          ec = end();
          co_return 0;
        case ChunkedDecoder::Status::Error:
          ec = fail(BodyError::Malformed);
          co_return 0;
        case ChunkedDecoder::Status::NeedMore:
          break;
      }
      if (buffer_.hasUnread()) continue;
    }
    // Everything buffered is consumed: refill the space after the head.
    buffer_.reuseAfterHead();
    size_t got = co_await io_.readSome(buffer_.room(), buffer_.roomSize(), ec);
    if (ec) {
      ec = fail(ec);
      co_return 0;
    }
    buffer_.filled(got);
  }
}

base::Task<std::error_code> BodyReader::readAll(StoredBody& out, size_t limit) {
  // A chunked body is read in slices of this size at most, so it is held
  // in memory no larger than it is.
  constexpr size_t kChunkedSlice = 64 << 10;
  if (mode_ == Mode::Length && remaining_ > limit) co_return overrunLimit();
  if (mode_ == Mode::None) co_return std::error_code{};
  size_t total = 0;
  for (;;) {
    // One byte past the limit tells a body at the limit from a longer one.
    const size_t want = mode_ == Mode::Length ? static_cast<size_t>(remaining_)
                                              : std::min(kChunkedSlice, limit - total + (limit < SIZE_MAX));
    size_t room;
    char* dst = out.room(want, room);
    std::error_code ec;
    size_t got = co_await read(dst, room, ec);
    out.append(got);
    total += got;
    if (total > limit) co_return overrunLimit();
    if (ec) co_return ec == os::Net::EndOfStream ? std::error_code{} : ec;
    if (state_ == State::Ended) co_return std::error_code{};
  }
}

base::Task<bool> BodyReader::skip(size_t limit) {
  if (mode_ == Mode::None) co_return true;
  co_return co_await drain(
      {.restAtMost = UINT64_MAX, .readAtMost = mode_ == Mode::Length ? limit : limit + 1});
}

// The one drain: reads and throws away what the policy allows, and the
// body overruns when it is longer; false then (body.hpp's table says who
// drains with which policy).
base::Task<bool> BodyReader::drain(DrainPolicy policy) {
  if (mode_ == Mode::Length && remaining_ > policy.restAtMost) {
    overrunLimit();
    co_return false;
  }
  DiscardRoom room = discardSpace.take();
  if (!room) room = std::unique_ptr<char[]>(new char[kDiscardRoom]);
  size_t total = 0;
  std::error_code ec;
  while (total < policy.readAtMost && !ec)
    total += co_await readOpen(room.get(), std::min(kDiscardRoom, policy.readAtMost - total), ec);
  discardSpace.give(std::move(room));
  const bool ended = ec || (state_ == State::Ended && !policy.allReadOverruns);
  if (!ended) overrunLimit();
  co_return ended;
}

base::Task<void> BodyReader::drainBeforeReply() {
  if (state_ != State::Open) co_return;
  co_await drain({.restAtMost = kDrainLimit - 1, .readAtMost = kDrainLimit + 1, .allReadOverruns = true});
}

base::Task<void> BodyReader::drainAfterReply() {
  const bool unfinished = declared() && state_ == State::Open;
  closed_ = true;
  if (!unfinished) co_return;
  // A body never asked for with "100 Continue" is not on its way.
  if (interim_.withheld()) co_return;
  if (closeAsked_ && mode_ == Mode::Length) co_return;
  co_await drain({.restAtMost = kDrainLimit, .readAtMost = kDrainLimit});
}

const std::error_category& bodyErrorCategory() {
  struct Category : std::error_category {
    const char* name() const noexcept override { return "http.body"; }
    std::string message(int e) const override {
      switch (static_cast<BodyError>(e)) {
        case BodyError::TooLarge:
          return "http: request body too large";
        case BodyError::Truncated:
          return "unexpected EOF";
        case BodyError::Malformed:
          return "malformed chunked encoding";
        case BodyError::Closed:
          return "http: invalid Read on closed Body";
      }
      return "body error";
    }
  };
  static const Category category;
  return category;
}

}  // namespace http
