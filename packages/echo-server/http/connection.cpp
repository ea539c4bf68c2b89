#include "http/connection.hpp"

#include <execinfo.h>

#include <algorithm>
#include <array>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <span>

#include "http/log.hpp"
#include "http/response_writer.hpp"
#include "http/token.hpp"
#include "http/worker.hpp"

namespace http {
namespace {

// Room kept after a complete head for reading a chunked body.
constexpr size_t kMinBodySpace = 1024;
// Unread body the server still reads before replying, and after it.
constexpr size_t kMaxDrainBefore = 256 << 10;
constexpr size_t kMaxDrainAfter = 256 << 10;
constexpr size_t kOptionsBodyLimit = 4096;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr auto kNever = Connection::Clock::time_point::max();

std::string formatRemote(const asio::ip::tcp::socket& s) {
  std::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "0.0.0.0:0";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Scratch space for bytes that are read only to be thrown away. Nothing is
// kept in it across a suspension, so one per thread is enough.
char* discardScratch() {
  thread_local std::array<char, 16384> scratch;
  return scratch.data();
}

}  // namespace

Connection::Connection(Worker& worker, const ServerSettings& settings, asio::ip::tcp::socket socket)
    : worker_(worker), settings_(settings), socket_(std::move(socket)) {
  worker_.add(this);
}

Connection::~Connection() {
  releaseBuffer();
  worker_.remove(this);
}

void Connection::sweep(Clock::time_point now) {
  if (waiting_ == Wait::None) return;
  auto deadline = waiting_ == Wait::Read ? readDeadline_ : writeDeadline_;
  if (now >= deadline) {
    cancelled_ = true;
    std::error_code ignored;
    socket_.cancel(ignored);
  }
}

// ---------------------------------------------------------------------------
// Buffer management

void Connection::acquireBuffer() {
  if (buf_) return;
  buf_ = worker_.takeBuffer();
  cap_ = Worker::kBufferSize;
}

void Connection::releaseBuffer() {
  if (!buf_) return;
  if (cap_ == Worker::kBufferSize) worker_.giveBuffer(std::move(buf_));
  buf_.reset();
  cap_ = 0;
}

// Moves bytes read ahead to the start of the buffer, where the next head
// begins.
void Connection::keepUnreadOnly() {
  if (rpos_ == 0) return;
  std::memmove(buf_.get(), buf_.get() + rpos_, end_ - rpos_);
  end_ -= rpos_;
  rpos_ = 0;
}

void Connection::reserve(size_t capacity) {
  if (capacity <= cap_) return;
  auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
  if (end_) std::memcpy(bigger.get(), buf_.get(), end_);
  releaseBuffer();
  buf_ = std::move(bigger);
  cap_ = capacity;
}

// ---------------------------------------------------------------------------
// Socket I/O

// Not a coroutine itself, so a wait costs no frame of its own: callers
// co_await the operation and pass its result through waitResult().
asio::awaitable<void> Connection::waitFor(Wait what, std::error_code& ec) {
  waiting_ = what;
  return socket_.async_wait(what == Wait::Read ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                            asio::redirect_error(asio::use_awaitable, ec));
}

std::error_code Connection::waitResult(std::error_code ec) {
  waiting_ = Wait::None;
  if (cancelled_ || ec == asio::error::operation_aborted) {
    cancelled_ = false;
    return BodyError::TimedOut;
  }
  return ec;
}

asio::awaitable<size_t> Connection::readSome(char* dst, size_t n, std::error_code& ec) {
  for (;;) {
    if (Clock::now() >= readDeadline_) {
      ec = BodyError::TimedOut;
      co_return 0;
    }
    size_t got = socket_.read_some(asio::buffer(dst, n), ec);
    if (!ec) co_return got;
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return 0;
    co_await waitFor(Wait::Read, ec);
    if ((ec = waitResult(ec))) co_return 0;
  }
}

bool Connection::sendNow(Parts& parts, std::error_code& ec) {
  ec.clear();
  while (true) {
    std::array<asio::const_buffer, 4> bufs;
    size_t count = 0;
    for (std::string_view p : parts)
      if (!p.empty()) bufs[count++] = asio::buffer(p.data(), p.size());
    if (count == 0) return true;
    if (writeFailed_ || Clock::now() >= writeDeadline_) {
      writeFailed_ = true;
      ec = BodyError::TimedOut;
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
    for (std::string_view& p : parts) {
      size_t used = std::min(n, p.size());
      p.remove_prefix(used);
      n -= used;
    }
  }
}

asio::awaitable<std::error_code> Connection::send(Parts parts) {
  std::error_code ec;
  while (!sendNow(parts, ec)) {
    co_await waitFor(Wait::Write, ec);
    if ((ec = waitResult(ec))) {
      writeFailed_ = true;
      break;
    }
  }
  co_return ec;
}

// ---------------------------------------------------------------------------
// Serving

asio::awaitable<void> Connection::serveSocket(Worker& worker, const ServerSettings& settings,
                                              asio::ip::tcp::socket socket) {
  // The connection lives in this coroutine's frame, for as long as it is served.
  Connection c(worker, settings, std::move(socket));
  c.remoteAddr_ = formatRemote(c.socket_);
  std::error_code ignored;
  c.socket_.non_blocking(true, ignored);
  c.socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  try {
    co_await c.serve();
  } catch (const std::exception& e) {
    c.logPanic(e.what());
  } catch (...) {
    c.logPanic("unknown exception");
  }
  c.socket_.close(ignored);
}

void Connection::logPanic(std::string_view what) {
  std::string line = "http: panic serving " + remoteAddr_ + ": " + std::string(what) + "\n";
  void* frames[64];
  int n = backtrace(frames, 64);
  if (char** symbols = backtrace_symbols(frames, n)) {
    constexpr size_t kMaxTrace = 65536;
    size_t start = line.size();
    for (int i = 0; i < n && line.size() - start < kMaxTrace; ++i) {
      line += symbols[i];
      line += '\n';
    }
    if (line.size() - start > kMaxTrace) line.resize(start + kMaxTrace);
    free(symbols);
  }
  if (!line.empty() && line.back() == '\n') line.pop_back();
  logLine(line);
}

asio::awaitable<void> Connection::serve() {
  readDeadline_ = Clock::now() + settings_.readTimeout;
  bool lastWasPost = false;
  for (;;) {
    writeDeadline_ = kNever;
    if (lastWasPost) {
      // Old clients may follow a POST body with a stray line end.
      size_t skip = 0;
      while (skip < 4 && rpos_ + skip < end_ && (buf_[rpos_ + skip] == '\r' || buf_[rpos_ + skip] == '\n'))
        ++skip;
      rpos_ += skip;
      keepUnreadOnly();
    }

    if (!co_await serveRequest(lastWasPost)) co_return;
    keepUnreadOnly();
    headEnd_ = 0;
    if (cap_ > Worker::kBufferSize && end_ <= Worker::kBufferSize) {
      auto small = worker_.takeBuffer();
      // Back to a pooled buffer once a large head or body is done with.
      std::memcpy(small.get(), buf_.get(), end_);
      buf_ = std::move(small);
      cap_ = Worker::kBufferSize;
    }
    readDeadline_ =
        Clock::now() + (settings_.idleTimeout.count() ? settings_.idleTimeout : settings_.readTimeout);
    while (end_ < 4) {
      // Wait first, read after: an idle connection holds no buffer, and a
      // read tried now would almost always find nothing (a waiting client
      // sends its next request only after reading this reply). Arming the
      // wait re-checks readiness, so bytes that came meanwhile are not missed.
      if (end_ == 0) releaseBuffer();
      std::error_code ec;
      co_await waitFor(Wait::Read, ec);
      if (waitResult(ec)) co_return;
      acquireBuffer();
      size_t n = socket_.read_some(asio::buffer(buf_.get() + end_, cap_ - end_), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (ec) co_return;
      end_ += n;
    }
    readDeadline_ = Clock::now() + settings_.readTimeout;
  }
}

// One request: read its head, then refuse it, or run the handler and
// finish the reply. The parser, request and reply live in this frame only,
// so an idle connection keeps none of their memory. Returns whether the
// connection may serve another request.
asio::awaitable<bool> Connection::serveRequest(bool& lastWasPost) {
  RequestParser parser;
  Refusal refusal = Refusal::None;
  HeadResult head = co_await readHead(parser, refusal);
  writeDeadline_ = Clock::now() + settings_.writeTimeout;
  if (head == HeadResult::Closed) co_return false;

  Request req(this);
  if (head == HeadResult::Ok) {
    reserve(headEnd_ + kMinBodySpace);
    refusal = parser.finish(buf_.get(), req);
  }
  if (refusal != Refusal::None) {
    co_await send({refusalReply(refusal)});
    if (refusal == Refusal::HeadTooLarge) co_await lingeringClose();
    co_return false;
  }
  req.remoteAddr = remoteAddr_;
  lastWasPost = req.method == "POST";

  body_ = BodyState{};
  if (parser.chunked()) {
    body_.mode = Mode::Chunked;
  } else if (req.contentLength > 0) {
    body_.mode = Mode::Length;
    body_.remaining = static_cast<uint64_t>(req.contentLength);
  }
  continueArmed_ = continueSent_ = false;
  bodyLimitHit_ = earlyClose_ = false;

  std::string_view connection = req.header.get("Connection");
  bool closeToken = false;
  for (const auto& f : req.header.fields())
    if (f.name == "Connection" && hasToken(f.value, "close")) closeToken = true;
  wants10KeepAlive_ = !req.atLeast11() && hasToken(connection, "keep-alive");
  requestAskedClose_ = closeToken || (!req.atLeast11() && !wants10KeepAlive_);
  closeAfterReply_ = (req.atLeast11() && closeToken) || parser.isPreface();

  ResponseWriter w(*this, req);
  writer_ = &w;
  std::string_view expect = req.header.get("Expect");
  bool expectationFailed = false;
  if (!expect.empty()) {
    if (!hasToken(expect, "100-continue"))
      expectationFailed = true;
    else if (req.atLeast11() && declaresBody())
      continueArmed_ = true;
  }

  if (expectationFailed) {
    w.header().setLiteral("Connection", "close");
    w.writeHeader(417);
  } else if (req.method == "OPTIONS" && req.target == "*") {
    co_await serveOptionsStar(w, req);
  } else {
    co_await settings_.handler(w, req);
  }
  co_await w.finish();
  writer_ = nullptr;
  co_await settleBodyAfterReply();

  bool reuse = !closeAfterReply_ && !writeFailed_ && !earlyClose_ && !body_.error;
  if (!reuse && (bodyLimitHit_ || earlyClose_)) co_await lingeringClose();
  co_return reuse;
}

asio::awaitable<Connection::HeadResult> Connection::readHead(RequestParser& parser, Refusal& refusal) {
  const size_t limit = settings_.maxHeaderBytes + 4096;
  acquireBuffer();
  for (;;) {
    auto status = parser.parse(buf_.get(), end_);
    if (status == RequestParser::Status::Done) {
      headEnd_ = rpos_ = parser.headSize();
      co_return HeadResult::Ok;
    }
    if (status == RequestParser::Status::Error) {
      refusal = end_ >= limit ? Refusal::HeadTooLarge : parser.error();
      co_return HeadResult::Refused;
    }
    if (end_ >= limit) {
      refusal = Refusal::HeadTooLarge;
      co_return HeadResult::Refused;
    }
    if (end_ == cap_) reserve(std::min(cap_ * 2, limit));
    std::error_code ec;
    size_t n = co_await readSome(buf_.get() + end_, std::min(cap_, limit) - end_, ec);
    if (ec) {
      if (ec == asio::error::eof && end_ > 0) {
        refusal = Refusal::BadRequest;
        co_return HeadResult::Refused;
      }
      co_return HeadResult::Closed;
    }
    end_ += n;
  }
}

// ---------------------------------------------------------------------------
// Request body

asio::awaitable<size_t> Connection::bodyRead(char* dst, size_t n, std::error_code& ec) {
  ec.clear();
  if (body_.closed) {
    ec = BodyError::Closed;
    co_return 0;
  }
  if (body_.error) {
    ec = body_.error;
    co_return 0;
  }
  if (body_.eof || body_.mode == Mode::None) {
    body_.eof = true;
    ec = asio::error::eof;
    co_return 0;
  }
  if (n == 0) co_return 0;
  if (continueArmed_ && !continueSent_ && !(writer_ && writer_->statusSet())) {
    continueSent_ = true;
    if (auto err = co_await send({kContinue})) {
      body_.error = ec = err;
      co_return 0;
    }
  }

  if (body_.mode == Mode::Length) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, body_.remaining));
    size_t got;
    if (rpos_ < end_) {
      got = std::min(want, end_ - rpos_);
      std::memcpy(dst, buf_.get() + rpos_, got);
      rpos_ += got;
    } else {
      // Large bodies go straight from the socket to the reader.
      got = co_await readSome(dst, want, ec);
      if (ec) {
        body_.error = ec = (ec == asio::error::eof) ? make_error_code(BodyError::Truncated) : ec;
        co_return 0;
      }
    }
    body_.remaining -= got;
    if (body_.remaining == 0) body_.eof = true;
    co_return got;
  }

  for (;;) {
    if (rpos_ < end_) {
      // Feeding at most n bytes keeps any data run within dst.
      std::string_view in(buf_.get() + rpos_, std::min(end_ - rpos_, n));
      auto step = body_.decoder.feed(in);
      rpos_ += step.consumed;
      switch (step.status) {
        case ChunkedDecoder::Status::Data:
          std::memcpy(dst, in.data() + step.dataOffset, step.dataLength);
          co_return step.dataLength;
        case ChunkedDecoder::Status::Done:
          body_.eof = true;
          ec = asio::error::eof;
          co_return 0;
        case ChunkedDecoder::Status::Error:
          body_.error = ec = BodyError::Malformed;
          co_return 0;
        case ChunkedDecoder::Status::NeedMore:
          break;
      }
      if (rpos_ < end_) continue;
    }
    // Everything buffered is consumed: refill the space after the head.
    rpos_ = end_ = headEnd_;
    size_t got = co_await readSome(buf_.get() + end_, cap_ - end_, ec);
    if (ec) {
      body_.error = ec = (ec == asio::error::eof) ? make_error_code(BodyError::Truncated) : ec;
      co_return 0;
    }
    end_ += got;
  }
}

asio::awaitable<std::error_code> Connection::bodyReadAll(std::string& out, size_t limit) {
  auto tooLarge = [&]() {
    // The peer may still be sending: the reply says the connection closes,
    // and the close lingers so that the reply can be read.
    bodyLimitHit_ = true;
    closeAfterReply_ = true;
    if (writer_ && !writer_->statusSet()) writer_->header().setLiteral("Connection", "close");
    return make_error_code(BodyError::TooLarge);
  };
  if (body_.mode == Mode::Length && body_.remaining > limit) co_return tooLarge();
  if (body_.mode == Mode::None) co_return std::error_code{};
  const size_t start = out.size();
  size_t len = start;
  // A declared length sizes the string once; a chunked body grows it by
  // doubling, so each byte is zero-filled once however small the chunks.
  if (body_.mode == Mode::Length) out.resize(start + static_cast<size_t>(body_.remaining));
  for (;;) {
    if (out.size() - len < 4096 && body_.mode == Mode::Chunked)
      out.resize(std::max(out.size() * 2, len + 16384));
    // One byte past the limit tells a body at the limit from a longer one.
    size_t allowed = limit - (len - start);
    size_t room = std::min(out.size() - len, allowed == SIZE_MAX ? allowed : allowed + 1);
    std::error_code ec;
    size_t got = co_await bodyRead(out.data() + len, room, ec);
    len += got;
    if (len - start > limit) {
      out.resize(start + limit);
      co_return tooLarge();
    }
    if (ec || (body_.mode == Mode::Length && body_.eof)) {
      out.resize(len);
      co_return ec == asio::error::eof ? std::error_code{} : ec;
    }
  }
}

asio::awaitable<std::pair<size_t, std::error_code>> Connection::discardBody(size_t max) {
  size_t total = 0;
  while (total < max) {
    std::error_code ec;
    size_t got = co_await bodyRead(discardScratch(), std::min<size_t>(16384, max - total), ec);
    total += got;
    if (ec) co_return std::pair{total, ec};
  }
  co_return std::pair{total, std::error_code{}};
}

bool Connection::bodyNeedsSettling() const { return declaresBody() && !closeAfterReply_; }

asio::awaitable<bool> Connection::settleBodyBeforeReply() {
  if (!bodyNeedsSettling()) co_return false;
  // The client waits for "100 Continue" that was never sent: there is no
  // body to drain, and closeAfterReply_ is already set.
  if (continueArmed_ && !continueSent_) co_return false;
  if (body_.closed) {
    if (!body_.eof) closeAfterReply_ = true;
    co_return false;
  }
  if (body_.eof) co_return false;
  bool tooBig = false;
  if (body_.error) {
    closeAfterReply_ = true;
  } else if (body_.mode == Mode::Length && body_.remaining >= kMaxDrainBefore) {
    tooBig = true;
  } else {
    auto [n, ec] = co_await discardBody(kMaxDrainBefore + 1);
    if (!ec)
      tooBig = true;
    else if (ec != asio::error::eof)
      closeAfterReply_ = true;
  }
  if (tooBig) {
    bodyLimitHit_ = true;
    closeAfterReply_ = true;
  }
  co_return tooBig;
}

asio::awaitable<void> Connection::settleBodyAfterReply() {
  bool unfinished = declaresBody() && !body_.eof && !body_.error;
  body_.closed = true;
  if (!unfinished) co_return;
  if (continueArmed_ && !continueSent_) {
    // The body was never asked for; the connection is closing anyway.
    closeAfterReply_ = true;
    co_return;
  }
  if (requestAskedClose_ && body_.mode == Mode::Length) co_return;
  if (body_.mode == Mode::Length && body_.remaining > kMaxDrainAfter) {
    earlyClose_ = true;
    co_return;
  }
  body_.closed = false;
  auto [n, ec] = co_await discardBody(kMaxDrainAfter);
  body_.closed = true;
  if (!ec) earlyClose_ = true;
}

asio::awaitable<void> Connection::serveOptionsStar(ResponseWriter& w, Request& req) {
  w.header().setLiteral("Content-Length", "0");
  if (req.contentLength != 0) {
    std::string sink;
    co_await bodyReadAll(sink, kOptionsBodyLimit);
  }
  w.writeHeader(200);
}

asio::awaitable<void> Connection::lingeringClose() {
  std::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  asio::steady_timer timer(socket_.get_executor(), settings_.lingerDelay);
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// ---------------------------------------------------------------------------
// Body, the handler's view of the request body

// Plain forwarders, not coroutines: the connection's coroutine is the one awaited.
asio::awaitable<size_t> Body::read(char* dst, size_t n, std::error_code& ec) {
  return conn_->bodyRead(dst, n, ec);
}

asio::awaitable<std::error_code> Body::readAll(std::string& out, size_t limit) {
  return conn_->bodyReadAll(out, limit);
}

void Body::close() { conn_->bodyClose(); }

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
        case BodyError::TimedOut:
          return "i/o timeout";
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
