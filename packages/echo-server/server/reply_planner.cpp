// The reply's one decision, and the facts it is made from.
#include "server/reply_planner.hpp"

#include <algorithm>
#include <cassert>

#include "server/body.hpp"
#include "server/interim_reply.hpp"
#include "server/read_buffer.hpp"
#include "server/socket_io.hpp"

namespace http {

bool ReplyPlanner::refresh() {
  const ExchangeFacts before = facts_;
  facts_.bodyUnread = body_.drainable();
  facts_.bodyUnsettled = body_.failed() || body_.closedEarly() || (interim_.asked() && !body_.ended());
  facts_.bodyOverrun = body_.overrun();
  facts_.inputLeft = body_.declared() || buffer_.hasUnread();
  facts_.writeFailed = io_.writeFailed();
  return !(facts_ == before);
}

ReplyPlan ReplyPlanner::decide() {
  refresh();
  const ReplyPlan plan = planReply(facts_, handler_);
  ending_ = std::max(ending_, plan.ending);
  planned_ = true;
  return plan;
}

ReplyPlan ReplyPlanner::planHead(const HandlerFacts& handler) {
  handler_ = handler;
  return decide();
}

base::Task<ReplyPlan> ReplyPlanner::drainThenPlan() {
  co_await body_.drainBeforeReply();
  const ReplyPlan plan = decide();
  assert(!plan.drainFirst);
  co_return plan;
}

// The plan is a pure function of the facts: while they stand as the last
// decision saw them, so does its ending.
Ending ReplyPlanner::ending() {
  assert(planned_);
  if (refresh()) decide();
  return ending_;
}

}  // namespace http
