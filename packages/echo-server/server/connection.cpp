// The request loop of one connection: the deadlines of each step, the head
// read under its limit, refusals, the exchange run through the handler,
// reuse, and the ways it leaves the loop (another worker, no memory).
#include "server/connection.hpp"

#include <algorithm>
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

Connection::Connection(ServerContext& server, Worker& worker, os::Accepted&& socket, std::error_code& ec)
    : server_(server), worker_(worker), io_(worker, std::move(socket), ec), buffer_(worker) {}

// The connection and its request loop live in this one frame, for as long
// as the socket is served; each request's state lives in serveRequest()'s,
// which ends with the request.
base::Task<void> Connection::serve(ServerContext& server, Worker& worker, os::Accepted socket,
                                   ConnectionState state) {
  std::error_code ec;
  Connection c(server, worker, std::move(socket), ec);
  if (ec) co_return;
  c.state_ = std::move(state);
  const bool moved = c.state_.waitUntil.what == DeadlinePassed::Idle;
  c.io_.setDeadlines(c.state_.waitUntil, {SocketIo::kNever, DeadlinePassed::Write});
  bool outOfMemory = false;
  try {
    bool open = true;
    if (!moved) {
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
      if (c.state_.lastWasPost) c.skipStrayLineEnds();
      c.sentBefore_ = c.io_.bytesSent();
      const bool reuse = co_await c.serveRequest();
      const auto now = SocketIo::Clock::now();
      if (reuse) c.startIdle(now);
      Worker* next = worker.requestEnded(now, reuse && c.buffer_.size() == 0);
      if (!reuse) break;
      if (next && c.handOff(*next)) co_return;
    }
  } catch (const std::bad_alloc&) {
    outOfMemory = true;
  } catch (const std::exception& e) {
    c.logPanic(e.what());
  } catch (...) {
    c.logPanic("unknown exception");
  }
  if (outOfMemory) co_await c.refuseForMemory();
}

void Connection::logPanic(std::string_view what) {
  std::string line = "http: panic serving " + state_.remoteAddr + ": " + std::string(what) + "\n";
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
// bounds, but the first request's: it comes with the connection's state,
// set from when the connection was accepted, or carried from the worker it
// came from. SocketIo reports the one that passes, by name.
void Connection::enter(Step step, SocketIo::Clock::time_point now) {
  const ServerSettings& settings = server_.settings;
  constexpr auto kNever = SocketIo::kNever;
  switch (step) {
    case Step::Idle:
      io_.setDeadlines({now + (settings.idleTimeout.count() ? settings.idleTimeout : settings.readTimeout),
                        DeadlinePassed::Idle},
                       {kNever, DeadlinePassed::Write});
      break;
    case Step::Request:  // its first bytes have arrived: head and body by one read timeout
      io_.setDeadlines({now + settings.readTimeout, DeadlinePassed::Head}, {kNever, DeadlinePassed::Write});
      break;
    case Step::Reply:  // the head is read, well-formed or not
      io_.setDeadlines({io_.readDeadline().when, DeadlinePassed::Body},
                       {now + settings.writeTimeout, DeadlinePassed::Write});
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
  return !ec || ec == os::Net::WouldBlock;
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
// the handler and finish the reply. The exchange lives in this frame and
// ends with it, so an idle connection keeps none of its memory; the frame
// cache keeps frames by size, so this large one is reused only by the
// next request. Returns whether the connection may serve another request.
base::Task<bool> Connection::serveRequest() {
  Exchange ex(io_, buffer_, server_.bodies);
  Refusal refusal = Refusal::None;
  bool preface = false;
  const HeadResult head = co_await readHead(ex.request, refusal, preface);
  enter(Step::Reply, SocketIo::Clock::now());
  if (head == HeadResult::Closed) co_return false;
  if (head == HeadResult::Refused) {
    co_await refuse(refusal);
    co_return false;
  }
  ex.request.remoteAddr = state_.remoteAddr;
  state_.lastWasPost = ex.request.method == "POST";

  co_await dispatch(ex, preface);
  if (!ex.finishNow()) co_await ex.finish();
  if (ex.body.declared()) co_await ex.drainAfterReply();

  const Ending ending = ex.ending();
  if (ending == Ending::DrainClose || ending == Ending::LingerClose)
    co_await io_.lingeringClose(server_.settings.lingerDelay);
  co_return ending == Ending::Reuse;
}

// Not a coroutine: the reply's task is passed on, so this costs no frame.
base::Task<void> Connection::dispatch(Exchange& ex, bool preface) {
  if (!ex.begin(preface)) {
    replyExpectationFailed(ex.reply);
    return answered();
  }
  if (ex.isOptionsStar()) return replyOptionsStar(ex.reply, ex.request);
  return server_.settings.handler(ex.reply, ex.request);
}

base::Task<void> Connection::refuse(Refusal refusal) {
  co_await io_.send({refusalBytes(refusal)});
  if (refusal == Refusal::HeadTooLarge || refusal == Refusal::OutOfMemory)
    co_await io_.lingeringClose(server_.settings.lingerDelay);
}

// The head, from what the buffer holds (usually all of it, as it came with
// the read that ended the idle wait) and then, while it is partial, from
// the socket under its limit. The parser keeps offsets, so the buffer may
// move as it grows.
base::Task<Connection::HeadResult> Connection::readHead(Request& req, Refusal& refusal, bool& preface) {
  RequestParser parser;
  buffer_.acquire();
  HeadResult head = parseHead(parser, req, refusal, preface);
  const size_t limit = server_.settings.maxHeaderBytes + kHeadAllowance;
  while (head == HeadResult::Partial) {
    if (buffer_.roomSize() == 0) buffer_.reserve(std::min(buffer_.capacity() * 2, limit));
    std::error_code ec;
    const size_t n =
        co_await io_.readSome(buffer_.room(), std::min(buffer_.capacity(), limit) - buffer_.size(), ec);
    if (ec) {
      if (ec == os::Net::EndOfStream && buffer_.size() > 0) {
        refusal = Refusal::BadRequest;
        co_return HeadResult::Refused;
      }
      co_return HeadResult::Closed;
    }
    buffer_.filled(n);
    head = parseHead(parser, req, refusal, preface);
  }
  co_return head;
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

// Between requests with nothing of the next one read, the connection goes
// to the worker the hook named, with its idle deadline and all it keeps;
// true when it has left this one. A move the system refuses leaves it here.
bool Connection::handOff(Worker& to) {
  std::error_code ec;
  os::Accepted socket = io_.moveOut(ec);
  if (ec) return false;
  to.deliver(std::move(socket),
             ConnectionState{std::move(state_.remoteAddr), io_.readDeadline(), state_.lastWasPost});
  return true;
}

// Memory ran out while serving a request. If none of the reply had gone
// out, the client gets a refusal it can read (written from static bytes,
// with nothing to allocate), then the lingering close; either way the
// connection ends, and the others go on.
base::Task<void> Connection::refuseForMemory() {
  if (io_.bytesSent() != sentBefore_) co_return;
  try {
    co_await refuse(Refusal::OutOfMemory);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace http
