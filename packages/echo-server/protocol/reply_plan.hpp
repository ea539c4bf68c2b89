#pragma once
// The one decision on how a reply goes on the wire, as a pure function of
// what the exchange and the handler know when the head is due: the body's
// framing, whether body bytes are sent at all, the Connection line, whether
// an unread request body is drained first, and how the connection ends.
#include <cstdint>

#include "protocol/head_format.hpp"

namespace http {

// How the connection ends after the exchange, from mildest to strongest: a
// later decision only ever moves it further down the list.
enum class Ending : uint8_t {
  Reuse,  // serve the next request
  Close,  // close at once: nothing the peer sent is left unread
  // Half-close, then read and throw away what still arrives until the
  // peer's end of stream or the linger delay of silence, and close: a close
  // with input unread would reset the connection and lose reply bytes in
  // flight.
  DrainClose,
  // The same, when the peer may still be sending a body too large to read:
  // the rest is thrown away as it comes, within bounds of time and bytes,
  // so a peer that sends it all before reading still reads its reply.
  LingerClose,
};

// What the exchange knows: the request, its body and the connection.
struct ExchangeFacts {
  bool http11 = true;           // HTTP/1.1 or higher (else 1.0)
  bool headMethod = false;      // HEAD: the body is counted, never sent
  bool preface = false;         // the HTTP/2 preface line, always closed after
  bool closeToken = false;      // some Connection value holds "close"
  bool keepAliveToken = false;  // the first Connection value holds "keep-alive"
  bool bodyUnread = false;      // a declared body, open, that could still be drained
  // Reading the body failed, the handler gave it up before its end, or a
  // body announced with "100-continue" did not come to its end.
  bool bodyUnsettled = false;
  bool bodyOverrun = false;  // more body than the server reads or drains
  bool inputLeft = false;    // the peer may have sent bytes never read: some are buffered, or it sent a body
  bool writeFailed = false;  // the stream is broken

  bool operator==(const ExchangeFacts&) const = default;
};

// What the handler has done by the time the head is due.
struct HandlerFacts {
  int status = 200;
  bool returned = false;      // the whole body is in the buffer: its length is known
  bool bodyBuffered = false;  // the buffer holds body bytes
  bool setLength = false;     // the handler set Content-Length
  bool setTransferEncoding = false;
  bool setConnection = false;  // the handler set Connection ...
  bool setClose = false;       // ... holding "close"
};

struct ReplyPlan {
  Framing framing = Framing::None;
  bool sendBody = true;  // false for HEAD and for 1xx, 204 and 304
  // The handler's Content-Length and Transfer-Encoding are left out (204).
  bool dropHandlerFraming = false;
  ConnectionLine connection = ConnectionLine::AsHandler;
  // Read and throw away the unread request body before the head goes out,
  // then plan again: only where the connection would otherwise be reused.
  bool drainFirst = false;
  Ending ending = Ending::Reuse;
};

// Every status but 1xx, 204 and 304.
inline bool statusAllowsBody(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

ReplyPlan planReply(const ExchangeFacts& exchange, const HandlerFacts& handler);

}  // namespace http
