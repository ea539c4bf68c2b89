#pragma once
// One request and its reply: everything that lives from the parsed head to
// the finished reply. It holds the request, the body reader, the reply
// writer, the interim-reply state and the one decision on how the
// connection ends, taken from the request's, the body's and the reply's
// facts.
#include <string_view>

#include "http/body.hpp"
#include "http/head_format.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace http {

class BodyStore;
class ReadBuffer;
class SocketIo;

// The interim "100 Continue": not asked for, asked for and not sent yet, sent.
enum class Interim { None, Armed, Sent };

// How the connection ends after this exchange: serve the next request,
// close, or half-close and linger so the peer can read the reply.
enum class Ending { Reuse, Close, LingerClose };

// What the writer knows about the reply when it plans the head.
struct ReplyFacts {
  bool delimited = false;          // its end is known without a close
  bool untilClose = false;         // an HTTP/1.0 body that the close ends
  bool handlerConnection = false;  // the handler set a Connection field
  bool handlerClose = false;       // ... holding "close"
};

class Exchange {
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

  // From the writer, while it plans the head.
  void recordReply(const ReplyFacts& facts) { reply_ = facts; }
  // Whether an unread body is drained before the head goes out: only when
  // nothing else already ends the connection.
  bool drainsBeforeReply() const { return body.declared() && decide() == Ending::Reuse; }
  // Fixes how the connection ends as far as the head can tell, and what its
  // Connection line says accordingly.
  ConnectionLine connectionLine();

  // After the reply, and after the body reader has looked for the end of
  // an unread body: the final decision.
  Ending ending();

  // "Connection: close", or an HTTP/1.0 request without "keep-alive".
  bool requestAskedClose() const;

 private:
  Ending decide() const;

  SocketIo& io_;
  bool preface_ = false;
  bool closeToken_ = false;      // some Connection value holds "close"
  bool keepAliveToken_ = false;  // the first Connection value holds "keep-alive"
  ReplyFacts reply_;
  Ending ending_ = Ending::Reuse;  // only ever moves towards LingerClose
};

}  // namespace http
