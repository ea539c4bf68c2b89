// The steps of a reply: the request's facts as it begins, the head planned
// once the handler has returned, and the rest of the reply sent.
#include "server/exchange.hpp"

#include <algorithm>
#include <cassert>
#include <memory>

#include "protocol/token.hpp"
#include "server/read_buffer.hpp"
#include "server/socket_io.hpp"

namespace http {

Exchange::Exchange(SocketIo& io, ReadBuffer& buffer, BodyStore& store)
    : planner_(body, interim_, buffer, io),
      body(interim_, io, buffer, store),
      request(&body),
      reply(io, request, planner_),
      interim_(reply) {}

bool Exchange::begin(bool preface) {
  ExchangeFacts& facts = planner_.requestFacts();
  facts.http11 = request.atLeast11();
  facts.headMethod = request.method == "HEAD";
  facts.preface = preface;
  bool first = true;
  for (const auto& f : request.header.fields()) {
    if (f.name != "Connection") continue;
    if (first) facts.keepAliveToken = hasToken(f.value, "keep-alive");
    first = false;
    facts.closeToken |= hasToken(f.value, "close");
  }
  // "Connection: close", or an HTTP/1.0 request without "keep-alive".
  body.start(request.contentLength, facts.closeToken || (!facts.http11 && !facts.keepAliveToken));
  std::string_view expect = request.header.get("Expect");
  if (expect.empty()) return true;
  if (!hasToken(expect, "100-continue")) return false;
  if (facts.http11 && body.declared()) interim_.arm();
  return true;
}

bool Exchange::finishNow() {
  if (!reply.headDue()) return reply.sendEndNow();
  const ReplyPlan plan = planner_.planHead(reply.returned());
  return !plan.drainFirst && reply.sendWholeNow(plan);
}

// GCC 12 miscompiles a co_await inside an if's condition, as in
//   if (reply.headDue() && reply.sendWholeNow(co_await planner_.drainThenPlan())) co_return;
// so the plan is awaited in a statement of its own (the test command's
// format stage refuses that form anywhere).
base::Task<void> Exchange::finish() {
  if (reply.headDue()) {
    const ReplyPlan plan = co_await planner_.drainThenPlan();
    if (reply.sendWholeNow(plan)) co_return;
  }
  co_await reply.sendLast();
}

}  // namespace http
