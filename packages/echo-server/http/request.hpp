#pragma once
// What a handler sees of one request. Views point into the connection's read
// buffer and stay valid until the handler returns.
#include <cstdint>
#include <string>
#include <string_view>

#include "http/body.hpp"
#include "http/header.hpp"

namespace http {

struct Request {
  explicit Request(BodyReader* reader) : body(reader) {}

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
