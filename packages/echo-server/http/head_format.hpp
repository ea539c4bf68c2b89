#pragma once
// The reply's header block as a pure function of the status, the handler's
// fields and two decisions made elsewhere: how the body is framed and what
// the Connection line says.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "http/header.hpp"

namespace http {

// How the reply body is delimited on the wire.
enum class Framing {
  None,           // no body follows: 1xx, 204, 304, or HEAD without a known length
  ContentLength,  // the server adds Content-Length
  Chunked,        // the server adds Transfer-Encoding: chunked
  UntilClose,     // HTTP/1.0, length unknown: the close ends the body
  Handler,        // the handler set Content-Length or Transfer-Encoding itself
};

// What the header block says about the connection.
enum class ConnectionLine {
  AsHandler,  // the handler's Connection field, if any, and nothing added
  KeepAlive,  // "Connection: keep-alive" added
  Close,      // the handler's field dropped, "Connection: close" added
  Omit,       // the handler's field dropped, nothing added
};

struct HeadParts {
  bool http11 = true;  // status line "HTTP/1.1" or "HTTP/1.0"
  int status = 200;
  std::span<const Header::Field> fields;  // the handler's, already sorted by name
  Framing framing = Framing::None;
  uint64_t contentLength = 0;  // with Framing::ContentLength
  ConnectionLine connection = ConnectionLine::AsHandler;
  std::string_view date;  // used unless the handler set Date
};

// The reason phrase of a status code, or "" for codes without one.
std::string_view reasonPhrase(int status);

// Replaces `out` with the header block, ending in the empty line.
void formatHead(const HeadParts& head, std::string& out);

}  // namespace http
