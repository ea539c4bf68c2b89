#pragma once
// The ways reading a request body can fail of itself (besides
// os::Net::EndOfStream at its end); a read that outlives the body's deadline
// reports DeadlinePassed::Body (socket_io.hpp), as the socket says it.
#include <system_error>

namespace http {

enum class BodyError {
  TooLarge = 1,  // more bytes than the reader's limit
  Truncated,     // the peer closed before the end of the body
  Malformed,     // broken chunked framing
  Closed,        // read after close()
};
const std::error_category& bodyErrorCategory();
inline std::error_code make_error_code(BodyError e) { return {static_cast<int>(e), bodyErrorCategory()}; }

}  // namespace http

template <>
struct std::is_error_code_enum<http::BodyError> : std::true_type {};
