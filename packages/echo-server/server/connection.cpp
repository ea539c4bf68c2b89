// The request loop of one connection: the deadline of each step, the head
// read under its limit, refusals, the exchange run through the handler, reuse.
#include "server/connection.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "base/log.hpp"
#include "os/os.hpp"
#include "protocol/request_parser.hpp"
#include "protocol/request_rules.hpp"
#include "server/exchange.hpp"
#include "server/server_context.hpp"
#include "server/worker.hpp"

namespace http {
namespace {

// Room kept after a complete head for reading a chunked body.
constexpr size_t kMinBodySpace = 1024;
// Bytes read ahead of a head that still count towards its limit.
constexpr size_t kHeadAllowance = 4096;

}  // namespace

Connection::Connection(ServerContext& server, Worker& worker, asio::ip::tcp::socket socket)
    : server_(server), io_(worker, std::move(socket)), buffer_(worker) {}

// The connection and its request loop live in this one frame, for as long
// as the socket is served: a second, connection-long frame would hold a
// recycled request-sized block on every idle connection.
asio::awaitable<void> Connection::serveSocket(ServerContext& server, Worker& worker,
                                              asio::ip::tcp::socket socket, std::string remoteAddr,
                                              SocketIo::Clock::time_point deadline, bool moved,
                                              bool lastWasPost) {
  Connection c(server, worker, std::move(socket));
  c.remoteAddr_ = std::move(remoteAddr);
  bool outOfMemory = false;
  try {
    std::error_code ec;
    bool open = true;
    if (moved) {
      // It moved between requests: the wait for the next one goes on here.
      c.io_.waitForRequestUntil(deadline);
    } else {
      c.io_.readRequestUntil(deadline);
      open = c.readFirst();
      if (open && c.buffer_.size() == 0) {
        // Nothing had come yet. Right after that empty read the wait needs
        // no read of its own first.
        co_await c.io_.readArriving(c.buffer_, ec);
        open = !c.io_.waitResult(ec);
      }
    }
    bool between = moved;
    while (open) {
      if (between) {
        while (open && c.buffer_.size() < 4) {
          co_await c.io_.readArriving(c.buffer_, ec);
          open = !c.io_.waitResult(ec);
        }
        if (!open) break;
        c.enter(Step::Request, SocketIo::Clock::now());
      }
      between = true;
      if (lastWasPost) c.skipStrayLineEnds();
      c.sentBefore_ = c.io_.bytesSent();
      const bool reuse = co_await c.serveRequest(lastWasPost);
      const auto now = SocketIo::Clock::now();
      const bool busy = worker.requestDone(now);
      if (!reuse) break;
      c.startIdle(now);
      if (busy && c.buffer_.size() == 0 && c.handOff(worker, lastWasPost)) co_return;
    }
  } catch (const std::bad_alloc&) {
    outOfMemory = true;
  } catch (const std::exception& e) {
    c.logPanic(e.what());
  } catch (...) {
    c.logPanic("unknown exception");
  }
  if (outOfMemory) co_await c.refuseForMemory();
  std::error_code ignored;
  c.io_.socket().close(ignored);
}

void Connection::logPanic(std::string_view what) {
  std::string line = "http: panic serving " + remoteAddr_ + ": " + std::string(what) + "\n";
  line += os::backtraceText(65536);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  server_.log(line);
}

// Between requests: wait for the first four bytes of the next one. The
// buffer is taken only once they arrive (ReadBuffer as the read's sink), so
// an idle connection holds none, and after a reply (which a client reads
// before it sends again) the read waits without trying first.
void Connection::startIdle(SocketIo::Clock::time_point now) {
  buffer_.keepUnreadOnly();
  buffer_.shrinkWhenSmall();
  enter(Step::Idle, now);
  if (buffer_.size() == 0) buffer_.release();
}

// Every deadline is set here, as the request loop enters the step it
// bounds, but the first request's: it comes with the socket, set from
// when the connection was accepted, or carried from the worker it came
// from. SocketIo reports the one that passes, by name.
void Connection::enter(Step step, SocketIo::Clock::time_point now) {
  const ServerSettings& settings = server_.settings;
  switch (step) {
    case Step::Idle:
      io_.waitForRequestUntil(now +
                              (settings.idleTimeout.count() ? settings.idleTimeout : settings.readTimeout));
      break;
    case Step::Request:  // its first bytes have arrived: head and body by one read timeout
      io_.readRequestUntil(now + settings.readTimeout);
      break;
    case Step::Reply:  // the head is read, well-formed or not
      io_.replyUntil(now + settings.writeTimeout);
      break;
  }
}

// A client usually sends its first request with the connection: it is read
// at once, without waiting, and served in the turn of the event loop that
// started the connection. Deferred to a later turn, the first requests of a
// burst of connections would each be served after all of the burst had
// allocated their state, leaving the heap in pieces. False when the
// connection is done.
bool Connection::readFirst() {
  std::error_code ec;
  io_.readNow(buffer_, ec);
  return !ec || ec == asio::error::would_block || ec == asio::error::try_again;
}

// Old clients may follow a POST body with a stray line end.
void Connection::skipStrayLineEnds() {
  const std::string_view unread = buffer_.unread();
  size_t skip = 0;
  while (skip < 4 && skip < unread.size() && (unread[skip] == '\r' || unread[skip] == '\n')) ++skip;
  buffer_.consume(skip);
  buffer_.keepUnreadOnly();
}

// One request: read its head, then refuse it, or run the exchange through
// the handler and finish the reply. The exchange ends with this call, so an
// idle connection keeps none of its memory. It is not in this frame: the
// event loop recycles frames for any later use, and a connection's own
// long-lived ones would each take one this large. Returns whether the
// connection may serve another request.
asio::awaitable<bool> Connection::serveRequest(bool& lastWasPost) {
  const auto held = std::make_unique<Exchange>(io_, buffer_, server_.bodies);
  Exchange& ex = *held;
  Refusal refusal = Refusal::None;
  bool preface = false;
  asio::awaitable<HeadResult> rest;
  HeadResult head = bufferedHead(ex.request, refusal, preface, rest);
  if (head == HeadResult::Partial) head = co_await std::move(rest);
  enter(Step::Reply, SocketIo::Clock::now());
  if (head == HeadResult::Closed) co_return false;
  if (head == HeadResult::Refused) {
    co_await refuse(refusal);
    co_return false;
  }
  ex.request.remoteAddr = remoteAddr_;
  lastWasPost = ex.request.method == "POST";

  co_await dispatch(ex, preface);
  if (!ex.finishNow()) co_await ex.finish();
  if (ex.body.declared()) co_await ex.drainAfterReply();

  const Ending ending = ex.ending();
  if (ending == Ending::DrainClose || ending == Ending::LingerClose)
    co_await io_.lingeringClose(server_.settings.lingerDelay);
  co_return ending == Ending::Reuse;
}

// Not a coroutine: the reply's awaitable is passed on, so this costs no
// frame, and the request loop's frame holds one wait for all three cases
// (it stays small enough for the frame allocator to recycle).
asio::awaitable<void> Connection::dispatch(Exchange& ex, bool preface) {
  if (!ex.begin(preface)) {
    replyExpectationFailed(ex.reply);
    return answered();
  }
  if (ex.isOptionsStar()) return replyOptionsStar(ex.reply, ex.request);
  return server_.settings.handler(ex.reply, ex.request);
}

asio::awaitable<void> Connection::refuse(Refusal refusal) {
  co_await io_.send({refusalBytes(refusal)});
  if (refusal == Refusal::HeadTooLarge || refusal == Refusal::OutOfMemory)
    co_await io_.lingeringClose(server_.settings.lingerDelay);
}

// The head from what the buffer holds, when it is all there: the usual
// case, as it came with the read that ended the idle wait. Not a
// coroutine, so that case costs no frame; for a head still arriving,
// `rest` is set to read it on, with the parser as it stopped.
Connection::HeadResult Connection::bufferedHead(Request& req, Refusal& refusal, bool& preface,
                                                asio::awaitable<HeadResult>& rest) {
  RequestParser parser;
  buffer_.acquire();
  const HeadResult head = parseHead(parser, req, refusal, preface);
  if (head == HeadResult::Partial) rest = readHead(std::move(parser), req, refusal, preface);
  return head;
}

// Reads the rest of a head under its limit. The parser lives in this frame,
// which ends before the handler runs, and goes on from where it stopped:
// it keeps offsets, so the buffer may move as it grows.
asio::awaitable<Connection::HeadResult> Connection::readHead(RequestParser parser, Request& req,
                                                             Refusal& refusal, bool& preface) {
  const size_t limit = server_.settings.maxHeaderBytes + kHeadAllowance;
  for (;;) {
    if (buffer_.roomSize() == 0) buffer_.reserve(std::min(buffer_.capacity() * 2, limit));
    std::error_code ec;
    size_t n =
        co_await io_.readSome(buffer_.room(), std::min(buffer_.capacity(), limit) - buffer_.size(), ec);
    if (ec) {
      if (ec == asio::error::eof && buffer_.size() > 0) {
        refusal = Refusal::BadRequest;
        co_return HeadResult::Refused;
      }
      co_return HeadResult::Closed;
    }
    buffer_.filled(n);
    HeadResult head = parseHead(parser, req, refusal, preface);
    if (head != HeadResult::Partial) co_return head;
  }
}

// Feeds the buffer to the parser and, once the head is complete, fills
// `req` from it and applies the request rules; Partial while more of it
// has to be read.
Connection::HeadResult Connection::parseHead(RequestParser& parser, Request& req, Refusal& refusal,
                                             bool& preface) {
  const size_t limit = server_.settings.maxHeaderBytes + kHeadAllowance;
  auto status = parser.parse(buffer_.data(), buffer_.size());
  if (status == RequestParser::Status::Done) {
    buffer_.headParsed(parser.headSize());
    buffer_.reserve(parser.headSize() + kMinBodySpace);
    const ParsedHead head = parser.finish(buffer_.data(), req);
    refusal = applyRequestRules(head, req);
    preface = head.syntax.preface;
    return refusal == Refusal::None ? HeadResult::Ok : HeadResult::Refused;
  }
  if (status == RequestParser::Status::Error) {
    refusal = buffer_.size() >= limit ? Refusal::HeadTooLarge : parser.error();
    return HeadResult::Refused;
  }
  if (buffer_.size() >= limit) {
    refusal = Refusal::HeadTooLarge;
    return HeadResult::Refused;
  }
  return HeadResult::Partial;
}

}  // namespace http
