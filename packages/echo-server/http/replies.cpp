// The server's own replies: refusal bytes, and the few replies the server
// and its multiplexer answer without a route.
#include "http/replies.hpp"

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "http/url.hpp"

namespace http {
namespace {

// Refusals carry no Date and no length: the close ends their body.
#define REFUSAL(status, body) \
  "HTTP/1.1 " status "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" body
// A refusal with a reason text repeats its status line as its body.
#define REFUSAL_WITH_REASON(status) REFUSAL(status, status)

constexpr size_t kOptionsBodyLimit = 4096;

}  // namespace

// The views point at string literals, so they stay valid for the whole run. Where a refusal has no
// separate body text, the status line and the body match: BadRequest says "400 Bad Request" in
// both.
std::string_view refusalBytes(Refusal r) {
  switch (r) {
    case Refusal::None:
      return {};
    case Refusal::BadRequest:
      return REFUSAL_WITH_REASON("400 Bad Request");
    case Refusal::HeadTooLarge:
      return REFUSAL_WITH_REASON("431 Request Header Fields Too Large");
    case Refusal::UnsupportedTE:
      return REFUSAL("501 Not Implemented", "Unsupported transfer encoding");
    case Refusal::VersionNotSupported:
      return REFUSAL_WITH_REASON("505 HTTP Version Not Supported: unsupported protocol version");
    case Refusal::MissingHost:
      return REFUSAL_WITH_REASON("400 Bad Request: missing required Host header");
    case Refusal::MalformedHost:
      return REFUSAL_WITH_REASON("400 Bad Request: malformed Host header");
    case Refusal::InvalidHeaderName:
      return REFUSAL_WITH_REASON("400 Bad Request: invalid header name");
    case Refusal::InvalidHeaderValue:
      return REFUSAL_WITH_REASON("400 Bad Request: invalid header value");
  }
  // Reached only for a value outside the enumerators, which yields no bytes, like None.
  return {};
}

void replyExpectationFailed(ResponseWriter& w) {
  w.header().setLiteral("Connection", "close");
  w.writeHeader(417);
}

asio::awaitable<void> replyOptionsStar(ResponseWriter& w, Request& r) {
  w.header().setLiteral("Content-Length", "0");
  // The body is skipped before the status is written because the result decides the Connection
  // field: a 5,000-byte body does not end within 4,096 bytes, so the reply announces a close.
  const bool ended = co_await r.body.skip(kOptionsBodyLimit);
  if (!ended) w.header().setLiteral("Connection", "close");
  w.writeHeader(200);
}

void replyStarTarget(ResponseWriter& w, const Request& r) {
  // An HTTP/1.0 peer gets the 400 with no Connection field added here.
  if (r.atLeast11()) w.header().setLiteral("Connection", "close");
  w.writeHeader(400);
}

asio::awaitable<void> replyNotFound(ResponseWriter& w) {
  w.header().setLiteral("Content-Type", "text/plain; charset=utf-8");
  w.header().setLiteral("X-Content-Type-Options", "nosniff");
  w.writeHeader(404);
  co_await w.write("404 page not found\n");
}

// The coroutine owns its copy of location, so the caller's string may end first. With the raw
// query x=1, /a/b becomes /a/b?x=1; an empty query adds no question mark.
asio::awaitable<void> replyRedirect(ResponseWriter& w, const Request& r, std::string location) {
  if (!r.rawQuery.empty()) {
    location += '?';
    location += r.rawQuery;
  }
  w.header().set("Location", hexEscapeNonAscii(location));
  bool get = r.method == "GET";
  // HEAD gets the same Content-Type as GET but no page; other methods get only the status and
  // Location.
  if (get || r.method == "HEAD") w.header().setLiteral("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(307);
  if (get) co_await w.write("<a href=\"" + htmlEscape(location) + "\">Temporary Redirect</a>.\n\n");
}

asio::awaitable<void> replyBodyTooLarge(ResponseWriter& w, size_t limit) {
  w.header().setLiteral("Connection", "close");
  w.header().setLiteral("Content-Type", "application/json");
  w.writeHeader(413);
  // The limit appears in decimal, so 1048576 reads "request body exceeds 1048576 bytes".
  co_await w.write("{\"error\":\"request body exceeds " + std::to_string(limit) + " bytes\"}\n");
}

}  // namespace http
