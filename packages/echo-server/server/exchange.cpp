// The steps of a reply and the exchange's side of its plan: what the
// request, its body and the connection say, and how the connection ends.
#include "server/exchange.hpp"

#include <algorithm>
#include <cassert>
#include <memory>

#include "protocol/token.hpp"
#include "server/read_buffer.hpp"
#include "server/socket_io.hpp"

namespace http {

Exchange::Exchange(SocketIo& io, ReadBuffer& buffer, BodyStore& store)
    : body(interim_, io, buffer, store),
      request(&body),
      reply(io, request, *this),
      io_(io),
      buffer_(buffer),
      interim_(reply) {}

bool Exchange::begin(bool preface) {
  facts_.http11 = request.atLeast11();
  facts_.headMethod = request.method == "HEAD";
  facts_.preface = preface;
  bool first = true;
  for (const auto& f : request.header.fields()) {
    if (f.name != "Connection") continue;
    if (first) facts_.keepAliveToken = hasToken(f.value, "keep-alive");
    first = false;
    facts_.closeToken |= hasToken(f.value, "close");
  }
  // "Connection: close", or an HTTP/1.0 request without "keep-alive".
  body.start(request.contentLength, facts_.closeToken || (!facts_.http11 && !facts_.keepAliveToken));
  std::string_view expect = request.header.get("Expect");
  if (expect.empty()) return true;
  if (!hasToken(expect, "100-continue")) return false;
  if (facts_.http11 && body.declared()) interim_.arm();
  return true;
}

// The request's facts were fixed by begin(); the rest change as the body
// is read and the reply is sent.
bool Exchange::refreshFacts() {
  const ExchangeFacts before = facts_;
  facts_.bodyUnread = body.drainable();
  facts_.bodyUnsettled = body.failed() || body.closedEarly() || (interim_.asked() && !body.ended());
  facts_.bodyOverrun = body.overrun();
  facts_.inputLeft = body.declared() || buffer_.hasUnread();
  facts_.writeFailed = io_.writeFailed();
  return !(facts_ == before);
}

// The head is due: planned from the facts as they stand.
ReplyPlan Exchange::planHead(const HandlerFacts& handler) {
  refreshFacts();
  handler_ = handler;
  const ReplyPlan plan = http::planReply(facts_, handler);
  ending_ = std::max(ending_, plan.ending);
  return plan;
}

// The plan asked for the unread body to be drained before the head. The
// drain ends the body, or finds it overrun or failing, so the facts have
// changed: the head is planned again from them, and asks for no second drain.
base::Task<ReplyPlan> Exchange::drainThenPlan() {
  co_await body.drainBeforeReply();
  refreshFacts();
  const ReplyPlan plan = http::planReply(facts_, handler_);
  assert(!plan.drainFirst);
  ending_ = std::max(ending_, plan.ending);
  co_return plan;
}

bool Exchange::finishNow() {
  if (!reply.headDue()) return reply.sendEndNow();
  const ReplyPlan plan = planHead(reply.returned());
  return !plan.drainFirst && reply.sendWholeNow(plan);
}

// GCC 12 miscompiles a co_await inside an if's condition, as in
//   if (reply.headDue() && reply.sendWholeNow(co_await drainThenPlan())) co_return;
// so the plan is awaited in a statement of its own (the test command's
// format stage refuses that form anywhere).
base::Task<void> Exchange::finish() {
  if (reply.headDue()) {
    const ReplyPlan plan = co_await drainThenPlan();
    if (reply.sendWholeNow(plan)) co_return;
  }
  co_await reply.sendLast();
}

// The plan is a pure function of the facts: while they stand as the head's
// plan saw them, so does its ending. They change after the head when the
// handler reads the body on while the reply streams, when the body is
// drained after the reply, when a write fails, or when the peer's next
// bytes are already buffered; then the ending is planned again.
Ending Exchange::ending() {
  if (refreshFacts()) ending_ = std::max(ending_, http::planReply(facts_, handler_).ending);
  return ending_;
}

}  // namespace http
