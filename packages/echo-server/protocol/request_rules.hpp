#pragma once
// What a syntactically sound request head means: the body's framing, the
// version and Host checks, and which fields the handler sees. The parser
// notes the fields these rules need while it adds them, then applies them.
#include <cstddef>
#include <cstring>
#include <string_view>

#include "protocol/refusal.hpp"
#include "protocol/request_head.hpp"

namespace http {

// The fields that frame a request, noted as the parser adds each field.
struct FramingFields {
  size_t hosts = 0, codings = 0, lengths = 0;
  bool differentLengths = false, pragmaSeen = false, cacheControl = false;
  std::string_view host, coding, length, pragma;

  // Notes one field (canonical name, trimmed value). False for Host, which
  // the handler's fields never hold: applyRequestRules() alone judges it.
  bool note(std::string_view name, std::string_view value) {
    switch (name.size()) {
      case 4:
        if (std::memcmp(name.data(), "Host", 4) == 0) {
          if (hosts++ == 0) host = value;
          return false;
        }
        break;
      case 6:
        if (std::memcmp(name.data(), "Pragma", 6) == 0 && !pragmaSeen) {
          pragmaSeen = true;
          pragma = value;
        }
        break;
      case 13:
        cacheControl |= std::memcmp(name.data(), "Cache-Control", 13) == 0;
        break;
      case 14:
        if (std::memcmp(name.data(), "Content-Length", 14) == 0) {
          if (lengths++ == 0)
            length = value;
          else
            differentLengths |= value != length;
        }
        break;
      case 17:
        if (std::memcmp(name.data(), "Transfer-Encoding", 17) == 0 && codings++ == 0) coding = value;
        break;
    }
    return true;
  }
};

// What the syntax pass found besides the fields.
struct HeadSyntax {
  bool preface = false;   // the request line was HTTP/2's "PRI * HTTP/2.0"
  bool oddBytes = false;  // some field line holds a byte its name or value may not
};

// Settles `req`'s framing (contentLength), checks its version and Host,
// keeps only the fields a handler sees, and sets `req.host` (the Host
// value unless the target carried an authority). Returns the refusal, or
// Refusal::None.
Refusal applyRequestRules(const FramingFields& f, HeadSyntax syntax, RequestHead& req);

}  // namespace http
