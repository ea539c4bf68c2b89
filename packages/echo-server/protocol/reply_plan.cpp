// The reply plan: framing, body, Connection line, drain and ending decided
// together, so each rule has this one home.
#include "protocol/reply_plan.hpp"

namespace http {

ReplyPlan planReply(const ExchangeFacts& ex, const HandlerFacts& handler) {
  ReplyPlan plan;
  const bool allowed = statusAllowsBody(handler.status);
  plan.sendBody = allowed && !ex.headMethod;
  plan.dropHandlerFraming = handler.status == 204;

  // The server frames only a body that the status allows and the handler
  // has not framed itself. A length is known once the handler has returned;
  // a HEAD reply carries one only for a body the handler wrote. A head that
  // leaves while the handler runs announces chunks, or for HTTP/1.0 a body
  // that the close ends.
  if (!allowed)
    plan.framing = Framing::None;
  else if (handler.setLength || handler.setTransferEncoding)
    plan.framing = Framing::Handler;
  else if (handler.returned)
    plan.framing = ex.headMethod && !handler.bodyBuffered ? Framing::None : Framing::ContentLength;
  else if (ex.headMethod)
    plan.framing = Framing::None;
  else
    plan.framing = ex.http11 ? Framing::Chunked : Framing::UntilClose;

  // HTTP/1.1 keeps the connection unless something asks to close it;
  // HTTP/1.0 only on request, and only when the reply's end is known
  // without a close. A close with input the peer may still have in flight
  // drains it first, unless the stream is broken anyway.
  const bool delimited =
      ex.headMethod || !allowed || plan.framing == Framing::ContentLength || handler.setLength;
  const bool requestCloses = ex.preface || (ex.http11 ? ex.closeToken : !(ex.keepAliveToken && delimited));
  if (ex.bodyOverrun)
    plan.ending = Ending::LingerClose;
  else if (requestCloses || ex.bodyUnsettled || handler.setClose || plan.framing == Framing::UntilClose ||
           ex.writeFailed)
    plan.ending = ex.inputLeft && !ex.writeFailed ? Ending::DrainClose : Ending::Close;
  plan.drainFirst = plan.ending == Ending::Reuse && ex.bodyUnread;

  // The handler's own "close" stands. A kept HTTP/1.0 connection says so;
  // a closing HTTP/1.1 one says so, and so does an HTTP/1.0 one when the
  // close cuts off a body too large to drain.
  if (handler.setClose)
    plan.connection = ConnectionLine::AsHandler;
  else if (plan.ending == Ending::Reuse)
    plan.connection =
        ex.http11 || handler.setConnection ? ConnectionLine::AsHandler : ConnectionLine::KeepAlive;
  else
    plan.connection =
        ex.http11 || plan.ending == Ending::LingerClose ? ConnectionLine::Close : ConnectionLine::Omit;
  return plan;
}

}  // namespace http
