#pragma once
// One request and its reply: everything that lives from the parsed head to
// the finished reply. It holds the request, the body reader, the reply
// writer and the interim-reply state, gathers the facts the reply plan is
// made from, and keeps how the connection ends.
#include <string_view>

#include "protocol/reply_plan.hpp"
#include "server/body.hpp"
#include "server/request.hpp"
#include "server/response_writer.hpp"

namespace http {

class BodyStore;
class ReadBuffer;
class SocketIo;

// The interim "100 Continue": not asked for, asked for and not sent yet, sent.
enum class Interim { None, Armed, Sent };

// Final: the per-thread blocks it is made in are of exactly its size.
class Exchange final {
 public:
  Exchange(SocketIo& io, ReadBuffer& buffer, BodyStore& store);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Storage comes from a few blocks kept per thread: an exchange is made
  // and ended on its connection's thread, once per request.
  static void* operator new(size_t size);
  static void operator delete(void* p);

  BodyReader body;
  Request request;
  ResponseWriter reply;
  Interim interim = Interim::None;

  SocketIo& io() { return io_; }

  // Once the head is parsed: the body's framing, the request's Connection
  // tokens and its expectation. False when the expectation is unknown.
  bool begin(bool preface);
  bool isOptionsStar() const { return request.method == "OPTIONS" && request.target == "*"; }

  // The plan for the reply's head, from this exchange's facts and the
  // handler's; how the connection ends moves on with it.
  ReplyPlan planReply(const HandlerFacts& handler);

  // After the reply, and after the body reader has looked for the end of
  // an unread body: the final decision, from the same plan.
  Ending ending();

  // "Connection: close", or an HTTP/1.0 request without "keep-alive".
  bool requestAskedClose() const;

 private:
  // Brings the facts that change up to date; true when some did.
  bool refreshFacts();

  SocketIo& io_;
  ReadBuffer& buffer_;
  ExchangeFacts facts_;   // as the last plan saw them
  HandlerFacts handler_;  // likewise
  Ending ending_ = Ending::Reuse;
};

}  // namespace http
