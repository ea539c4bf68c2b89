#pragma once
// What the request head says, as the parser leaves it: the request line, the
// fields a handler sees, and the framing the head declared. Views point into
// the buffer the head was parsed from.
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/header.hpp"

namespace http {

struct RequestHead {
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

  bool atLeast11() const { return protoMajor > 1 || (protoMajor == 1 && protoMinor >= 1); }
};

}  // namespace http
