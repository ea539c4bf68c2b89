#pragma once
// The reply's header block as a pure function of the status, the handler's
// fields and the reply plan's decisions (reply_plan.hpp): which of the
// handler's fields are left out, how the body is framed and what the
// Connection line says.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/header.hpp"

namespace http {

class FieldBlock;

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
  // More of the handler's fields, merged into `fields` by name; a field of
  // `fields` replaces the block's of the same name.
  const FieldBlock* block = nullptr;
  bool dropHandlerFraming = false;  // leave out the handler's Content-Length and Transfer-Encoding
  Framing framing = Framing::None;
  uint64_t contentLength = 0;  // with Framing::ContentLength
  ConnectionLine connection = ConnectionLine::AsHandler;
  std::string_view date;  // used unless the handler set Date
};

// Formats heads, each a pure function of its parts: the same parts give the
// same bytes, whatever was formatted before.
//
// The formatter keeps a memo of the last head's leading part (status line
// and field lines) with copies of everything it was made from; a head whose
// version, status, Connection decision, field block and fields (byte for
// byte) equal those copies reuses its lines instead of formatting them
// again. The memo only saves work: a new formatter gives the same bytes.
class HeadFormatter {
 public:
  // Replaces `out` with the header block, ending in the empty line.
  void format(const HeadParts& head, std::string& out);

  // The heap bytes the memo holds.
  size_t memoBytes() const;

 private:
  // A field the memo's lines were made from; its name and value follow one
  // another in fieldBytes_, in the order of the fields.
  struct KeptField {
    size_t nameSize;
    size_t valueSize;
    bool literal;
  };

  bool memoMatches(const HeadParts& head, bool dropConnection) const;
  void fillMemo(const HeadParts& head, bool dropConnection);

  // The memo, when valid_.
  bool valid_ = false;
  bool http11_ = false;
  bool dropConnection_ = false;
  bool dropFraming_ = false;
  bool handlerDate_ = false;  // the handler's fields hold Date
  int status_ = 0;
  uint64_t block_ = 0;  // the field block's id, or 0
  std::vector<KeptField> fields_;
  std::string fieldBytes_;
  std::string lines_;  // the leading part
};

// Replaces `out` with the header block, through this thread's formatter.
void formatHead(const HeadParts& head, std::string& out);

}  // namespace http
