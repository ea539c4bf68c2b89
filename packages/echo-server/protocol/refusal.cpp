// The bytes of each refusal: a plain-text reply with no Date and no length,
// ended by the close.
#include "protocol/refusal.hpp"

namespace http {
namespace {

// Refusals carry no Date and no length: the close ends their body.
#define REFUSAL(status, body) \
  "HTTP/1.1 " status "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" body
// A refusal with a reason text repeats its status line as its body.
#define REFUSAL_WITH_REASON(status) REFUSAL(status, status)

}  // namespace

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
    case Refusal::OutOfMemory:
      return REFUSAL_WITH_REASON("503 Service Unavailable: out of memory");
  }
  return {};
}

}  // namespace http
