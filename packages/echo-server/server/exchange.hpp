#pragma once
// One request and its reply: everything that lives from the parsed head to
// the finished reply, and the steps of the reply run in order: plan, drain
// first if the plan says so, head, body, end. It holds the request, the body
// reader, the reply writer, the interim reply and the reply's planner, which
// decides the reply and how the connection ends.
#include "base/task.hpp"
#include "protocol/reply_plan.hpp"
#include "server/body.hpp"
#include "server/interim_reply.hpp"
#include "server/reply_planner.hpp"
#include "server/request.hpp"
#include "server/response_writer.hpp"

namespace http {

class BodyStore;
class ReadBuffer;
class SocketIo;

class Exchange final {
  // First: the writer below is made with a reference to it.
  ReplyPlanner planner_;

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

  // Last: how the connection ends (ReplyPlanner::ending).
  Ending ending() { return planner_.ending(); }

 private:
  InterimReply interim_;
};

}  // namespace http
