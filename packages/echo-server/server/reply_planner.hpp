#pragma once
// The reply decided in one place: the facts the plan is made from (the
// request's, fixed when it begins; the body's, the buffer's and the
// socket's, brought up to date at each decision), the plan for the head
// once it is due, a drain first when that plan says so, and how the
// connection ends: the strongest ending any of the decisions gave.
#include "base/task.hpp"
#include "protocol/reply_plan.hpp"

namespace http {

class BodyReader;
class InterimReply;
class ReadBuffer;
class SocketIo;

class ReplyPlanner {
 public:
  ReplyPlanner(BodyReader& body, const InterimReply& interim, const ReadBuffer& buffer, const SocketIo& io)
      : body_(body), interim_(interim), buffer_(buffer), io_(io) {}
  ReplyPlanner(const ReplyPlanner&) = delete;
  ReplyPlanner& operator=(const ReplyPlanner&) = delete;

  // What the request says, set once as it begins.
  ExchangeFacts& requestFacts() { return facts_; }

  // The head is due, with what the handler has done by then.
  ReplyPlan planHead(const HandlerFacts& handler);
  // That plan asked for the unread body to be drained first: drains, and
  // plans again from the facts the drain changed (no second drain).
  base::Task<ReplyPlan> drainThenPlan();
  // Last: the ending, planned again if the facts changed after the head
  // (the handler read on while the reply streamed, the body was drained
  // after the reply, a write failed, the peer's next bytes came early).
  Ending ending();

 private:
  // The facts that change brought up to date; whether any did.
  bool refresh();
  // The one decision: the facts refreshed, the plan made, its ending kept.
  ReplyPlan decide();

  BodyReader& body_;
  const InterimReply& interim_;
  const ReadBuffer& buffer_;
  const SocketIo& io_;
  ExchangeFacts facts_;
  HandlerFacts handler_;
  Ending ending_ = Ending::Reuse;
  bool planned_ = false;
};

}  // namespace http
