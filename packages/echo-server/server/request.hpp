#pragma once
// What a handler sees of one request: the parsed head, the body to read and
// the peer. Views point into the connection's read buffer and stay valid
// until the handler returns.
#include <string_view>

#include "protocol/request_head.hpp"
#include "server/body.hpp"

namespace http {

struct Request : RequestHead {
  explicit Request(BodyReader* reader) : body(reader) {}

  Body body;
  std::string_view remoteAddr;  // "127.0.0.1:54321"
};

}  // namespace http
