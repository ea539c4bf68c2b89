// The reply plan as a table: what the exchange and the handler know when
// the head is due, and the framing, body, Connection line, drain and ending
// that follow from it.
#include "protocol/reply_plan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using http::ConnectionLine;
using http::Ending;
using http::ExchangeFacts;
using http::Framing;
using http::HandlerFacts;
using http::ReplyPlan;

std::string describe(const ReplyPlan& p) {
  static constexpr const char* kFraming[] = {"None", "ContentLength", "Chunked", "UntilClose", "Handler"};
  static constexpr const char* kLine[] = {"AsHandler", "KeepAlive", "Close", "Omit"};
  static constexpr const char* kEnding[] = {"Reuse", "Close", "DrainClose", "LingerClose"};
  return std::string(kFraming[static_cast<int>(p.framing)]) + (p.sendBody ? " body" : " no-body") +
         (p.dropHandlerFraming ? " drop-framing" : "") + " line:" + kLine[static_cast<int>(p.connection)] +
         (p.drainFirst ? " drain-first" : "") + " ending:" + kEnding[static_cast<int>(p.ending)];
}

struct Case {
  const char* name;
  ExchangeFacts exchange;
  HandlerFacts handler;
  ReplyPlan want;
};

// Facts of an HTTP/1.0 request, with or without "Connection: keep-alive".
constexpr ExchangeFacts kHttp10{.http11 = false};
constexpr ExchangeFacts kHttp10KeepAlive{.http11 = false, .keepAliveToken = true};

// A handler that has returned with body bytes buffered, or none.
constexpr HandlerFacts kReturned{.returned = true, .bodyBuffered = true};
constexpr HandlerFacts kReturnedEmpty{.returned = true};
// One whose body outgrew the buffer while it ran.
constexpr HandlerFacts kRunning{.bodyBuffered = true};

TEST(ReplyPlan, Table) {
  const Case cases[] = {
      // Framing and reuse of an ordinary reply.
      {"1.1, whole body buffered", {}, kReturned, {.framing = Framing::ContentLength}},
      {"1.1, no body: a length of 0", {}, kReturnedEmpty, {.framing = Framing::ContentLength}},
      {"1.1, body outgrew the buffer", {}, kRunning, {.framing = Framing::Chunked}},
      {"1.1 asking to close",
       {.closeToken = true},
       kReturned,
       {.framing = Framing::ContentLength, .connection = ConnectionLine::Close, .ending = Ending::Close}},
      {"1.1 asking to close, chunked",
       {.closeToken = true},
       kRunning,
       {.framing = Framing::Chunked, .connection = ConnectionLine::Close, .ending = Ending::Close}},
      {"HTTP/2 preface line",
       {.preface = true},
       kReturned,
       {.framing = Framing::ContentLength, .connection = ConnectionLine::Close, .ending = Ending::Close}},
      {"1.0 without keep-alive",
       kHttp10,
       kReturned,
       {.framing = Framing::ContentLength, .connection = ConnectionLine::Omit, .ending = Ending::Close}},
      {"1.0 keep-alive, length known",
       kHttp10KeepAlive,
       kReturned,
       {.framing = Framing::ContentLength, .connection = ConnectionLine::KeepAlive}},
      {"1.0 keep-alive, body outgrew the buffer: the close ends it",
       kHttp10KeepAlive,
       kRunning,
       {.framing = Framing::UntilClose, .connection = ConnectionLine::Omit, .ending = Ending::Close}},

      // Replies without a body.
      {"HEAD with a body written: its length",
       {.headMethod = true},
       kReturned,
       {.framing = Framing::ContentLength, .sendBody = false}},
      {"HEAD with no body written: no length",
       {.headMethod = true},
       kReturnedEmpty,
       {.framing = Framing::None, .sendBody = false}},
      {"HEAD, body outgrew the buffer: no length, no chunks",
       {.headMethod = true},
       kRunning,
       {.framing = Framing::None, .sendBody = false}},
      {"HEAD on 1.0 keep-alive is delimited whatever its length",
       {.http11 = false, .headMethod = true, .keepAliveToken = true},
       kRunning,
       {.framing = Framing::None, .sendBody = false, .connection = ConnectionLine::KeepAlive}},
      {"204 drops the handler's framing",
       {},
       {.status = 204, .returned = true, .setLength = true, .setTransferEncoding = true},
       {.framing = Framing::None, .sendBody = false, .dropHandlerFraming = true}},
      {"204 on 1.0 keep-alive is delimited",
       kHttp10KeepAlive,
       {.status = 204, .returned = true},
       {.framing = Framing::None,
        .sendBody = false,
        .dropHandlerFraming = true,
        .connection = ConnectionLine::KeepAlive}},
      {"304 sends no body",
       {},
       {.status = 304, .returned = true},
       {.framing = Framing::None, .sendBody = false}},
      {"1xx sends no body",
       {},
       {.status = 103, .returned = true},
       {.framing = Framing::None, .sendBody = false}},

      // The handler's own framing and Connection field.
      {"handler's Content-Length", {}, {.setLength = true}, {.framing = Framing::Handler}},
      {"handler's Content-Length delimits a 1.0 keep-alive reply",
       kHttp10KeepAlive,
       {.setLength = true},
       {.framing = Framing::Handler, .connection = ConnectionLine::KeepAlive}},
      {"handler's Transfer-Encoding does not delimit a 1.0 reply",
       kHttp10KeepAlive,
       {.setTransferEncoding = true},
       {.framing = Framing::Handler, .connection = ConnectionLine::Omit, .ending = Ending::Close}},
      {"handler's close stands as it is",
       {},
       {.returned = true, .setConnection = true, .setClose = true},
       {.framing = Framing::ContentLength, .ending = Ending::Close}},
      {"handler's close on 1.0 stands too",
       kHttp10,
       {.returned = true, .setConnection = true, .setClose = true},
       {.framing = Framing::ContentLength, .ending = Ending::Close}},
      {"handler's other Connection on a kept 1.0 connection: nothing added",
       kHttp10KeepAlive,
       {.returned = true, .setConnection = true},
       {.framing = Framing::ContentLength}},

      // The request body and the connection.
      {"unread body on a connection to be reused: drained first",
       {.bodyUnread = true, .inputLeft = true},
       kReturnedEmpty,
       {.framing = Framing::ContentLength, .drainFirst = true}},
      {"unread body on a closing connection: not drained, the close drains",
       {.closeToken = true, .bodyUnread = true, .inputLeft = true},
       kReturnedEmpty,
       {.framing = Framing::ContentLength,
        .connection = ConnectionLine::Close,
        .ending = Ending::DrainClose}},
      {"unread body under a handler's close: not drained",
       {.bodyUnread = true, .inputLeft = true},
       {.returned = true, .setConnection = true, .setClose = true},
       {.framing = Framing::ContentLength, .ending = Ending::DrainClose}},
      {"body failed or given up",
       {.bodyUnsettled = true, .inputLeft = true},
       kReturned,
       {.framing = Framing::ContentLength,
        .connection = ConnectionLine::Close,
        .ending = Ending::DrainClose}},
      {"body too large to drain",
       {.bodyOverrun = true, .inputLeft = true},
       kReturnedEmpty,
       {.framing = Framing::ContentLength,
        .connection = ConnectionLine::Close,
        .ending = Ending::LingerClose}},
      {"body too large to drain: announced to 1.0 as well",
       {.http11 = false, .keepAliveToken = true, .bodyOverrun = true, .inputLeft = true},
       kReturnedEmpty,
       {.framing = Framing::ContentLength,
        .connection = ConnectionLine::Close,
        .ending = Ending::LingerClose}},
      {"body too large to drain, after a failed write",
       {.bodyOverrun = true, .inputLeft = true, .writeFailed = true},
       kRunning,
       {.framing = Framing::Chunked, .connection = ConnectionLine::Close, .ending = Ending::LingerClose}},

      // How a closing connection closes.
      {"1.0 ended by the close, bytes left unread",
       {.http11 = false, .inputLeft = true},
       kRunning,
       {.framing = Framing::UntilClose, .connection = ConnectionLine::Omit, .ending = Ending::DrainClose}},
      {"1.1 asking to close, bytes left unread",
       {.closeToken = true, .inputLeft = true},
       kRunning,
       {.framing = Framing::Chunked, .connection = ConnectionLine::Close, .ending = Ending::DrainClose}},
      {"a failed write closes at once",
       {.inputLeft = true, .writeFailed = true},
       kRunning,
       {.framing = Framing::Chunked, .connection = ConnectionLine::Close, .ending = Ending::Close}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(describe(http::planReply(c.exchange, c.handler)), describe(c.want)) << c.name;
}

}  // namespace
