#pragma once
// The replies the server makes by itself, all in one place: the refusals
// written straight to the connection, the interim "100 Continue", and the
// replies it sends through the normal reply path (417, the "OPTIONS *"
// answer, the multiplexer's 400, 404 and 307, and the 413 for a body over
// the handler's limit).
#include <asio/awaitable.hpp>
#include <string>
#include <string_view>

namespace http {

class ResponseWriter;
struct Request;

// Why a request head was refused.
enum class Refusal {
  None,
  BadRequest,           // 400, no reason text
  HeadTooLarge,         // 431
  UnsupportedTE,        // 501
  VersionNotSupported,  // 505 "unsupported protocol version"
  MissingHost,          // 400 "missing required Host header"
  MalformedHost,        // 400 "malformed Host header"
  InvalidHeaderName,    // 400 "invalid header name"
  InvalidHeaderValue,   // 400 "invalid header value"
};

// The exact bytes of a refusal; the connection closes after them.
std::string_view refusalBytes(Refusal r);

inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// 417 to an expectation the server does not know.
void replyExpectationFailed(ResponseWriter& w);

// "OPTIONS *": 200 with an empty body, after reading and throwing away at
// most 4,096 bytes of a request body.
asio::awaitable<void> replyOptionsStar(ResponseWriter& w, Request& r);

// The multiplexer's answer to the target "*" (400).
void replyStarTarget(ResponseWriter& w, const Request& r);
// 404 for a path no route matches.
asio::awaitable<void> replyNotFound(ResponseWriter& w);
// 307 to the cleaned path (`location`, with the raw query added here).
asio::awaitable<void> replyRedirect(ResponseWriter& w, const Request& r, std::string location);

// 413 for a request body longer than `limit` bytes; the connection closes.
asio::awaitable<void> replyBodyTooLarge(ResponseWriter& w, size_t limit);

}  // namespace http
