#pragma once
// One request and its reply: everything that lives from the parsed head to
// the finished reply, and the steps of the reply run in order: plan, drain
// first if the plan says so, head, body, end. It holds the request, the body
// reader, the reply writer and the interim reply, keeps the facts the reply
// plan is made from in the one place they change, and keeps how the
// connection ends.
#include "base/task.hpp"
#include "protocol/reply_plan.hpp"
#include "server/body.hpp"
#include "server/interim_reply.hpp"
#include "server/request.hpp"
#include "server/response_writer.hpp"

namespace http {

class BodyStore;
class ReadBuffer;
class SocketIo;

class Exchange final : private HeadPlanner {
 public:
  Exchange(SocketIo& io, ReadBuffer& buffer, BodyStore& store);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  BodyReader body;
  Request request;
  ResponseWriter reply;

  // Once the head is parsed: the body's framing, the request's Connection
  // tokens and its expectation. False when the expectation is unknown.
  bool begin(bool preface);
  bool isOptionsStar() const { return request.method == "OPTIONS" && request.target == "*"; }

  // Once the handler has returned: plans a head still due, now that the
  // reply's length is known, and sends the rest of the reply. finishNow()
  // where nothing has to wait (the usual reply, sent whole at once); when
  // it returns false, a drain or the socket has to be waited for, and
  // finish() does the rest.
  bool finishNow();
  base::Task<void> finish();

  // After the reply, for a request that declared a body: looks a little
  // further for the end of what the handler left unread.
  base::Task<void> drainAfterReply() { return body.drainAfterReply(); }

  // Last: how the connection ends, from the plan, made again when the facts
  // changed after the head.
  Ending ending();

 private:
  ReplyPlan planHead(const HandlerFacts& handler) override;
  base::Task<ReplyPlan> drainThenPlan() override;

  // The one place the facts change: brings those that change as the body is
  // read and the reply is sent up to date; true when some did.
  bool refreshFacts();

  SocketIo& io_;
  ReadBuffer& buffer_;
  ExchangeFacts facts_;   // as the last plan saw them
  HandlerFacts handler_;  // likewise
  Ending ending_ = Ending::Reuse;
  InterimReply interim_;
};

}  // namespace http
