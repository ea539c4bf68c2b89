#pragma once
// Why a request head was refused, and the exact bytes that answer it. The
// request parser decides; the connection writes the bytes and closes.
#include <string_view>

namespace http {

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
  OutOfMemory,          // 503 "out of memory": the server could not go on with the request
};

// The exact bytes of a refusal; the connection closes after them.
std::string_view refusalBytes(Refusal r);

}  // namespace http
