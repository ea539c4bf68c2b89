#pragma once
// What a handler sees of one request. Views point into the connection's read
// buffer and stay valid until the handler returns.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "http/header.hpp"

namespace http {

class Connection;

// Errors a body read can end with (besides asio::error::eof at its end).
enum class BodyError {
  TooLarge = 1,  // more bytes than the reader's limit
  Truncated,     // the peer closed before the end of the body
  Malformed,     // broken chunked framing
  TimedOut,      // the read deadline passed
  Closed,        // read after close()
};
const std::error_category& bodyErrorCategory();
inline std::error_code make_error_code(BodyError e) { return {static_cast<int>(e), bodyErrorCategory()}; }

// The request body as a stream. Reading it may send the interim
// "100 Continue" first, when the client asked for it.
class Body {
 public:
  explicit Body(Connection* conn) : conn_(conn) {}

  // Reads up to `n` bytes into `dst`. Returns 0 with asio::error::eof at the
  // end of the body, or 0 with another error.
  asio::awaitable<size_t> read(char* dst, size_t n, std::error_code& ec);

  // Appends the rest of the body to `out`. Returns {} at the end of the
  // body, BodyError::TooLarge (without reading on) when the body is longer
  // than `limit`, or the error that stopped reading; bytes read before an
  // error stay in `out`. Hitting the limit marks the connection to be
  // closed after the reply, as a peer still sending must not be read as the
  // next request.
  asio::awaitable<std::error_code> readAll(std::string& out, size_t limit = SIZE_MAX);

  void close();

 private:
  Connection* conn_;
};

struct Request {
  explicit Request(Connection* conn) : body(conn) {}

  std::string_view method;
  std::string_view target;    // the request-target exactly as received
  std::string path;           // percent-decoded path
  std::string_view rawPath;   // path as it stood in the target
  std::string_view rawQuery;  // everything after the first "?"
  int protoMajor = 1;
  int protoMinor = 1;
  Header header;              // canonical names; never holds "Host"
  std::string_view host;      // the Host value, or the authority of a CONNECT target
  int64_t contentLength = 0;  // declared length; -1 for a chunked body
  Body body;
  std::string_view remoteAddr;  // "127.0.0.1:54321"

  bool atLeast11() const { return protoMajor > 1 || (protoMajor == 1 && protoMinor >= 1); }
};

}  // namespace http

template <>
struct std::is_error_code_enum<http::BodyError> : std::true_type {};
