#pragma once
// The reply's header block as a pure function of the status, the handler's
// fields and the reply plan's decisions (reply_plan.hpp): which of the
// handler's fields are left out, how the body is framed and what the
// Connection line says.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/header.hpp"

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

// Fields a handler sends the same on every reply, their lines formatted
// once so a head copies them whole. Names are canonical tokens and values
// clean, as for Header::setLiteral, and both outlive the block; none may be a
// field the server reads or adds itself (Connection, Content-Length, Date,
// Transfer-Encoding).
class FieldBlock {
 public:
  explicit FieldBlock(std::initializer_list<Header::Field> fields);
  // Copies share the id, as they share the fields. There is no move: it
  // would leave an emptied block under the old id.
  FieldBlock(const FieldBlock&) = default;
  FieldBlock& operator=(const FieldBlock&) = default;

  // Names these fields for the whole run: no two blocks with different
  // fields have the same id, even when one takes the other's address.
  uint64_t id() const { return id_; }

  // Sorted by name, repeated names dropped but the last.
  std::span<const Header::Field> fields() const { return fields_; }
  // The lines of fields()[from, to), "Name: value\r\n" each.
  std::string_view lines(size_t from, size_t to) const {
    return std::string_view(lines_).substr(starts_[from], starts_[to] - starts_[from]);
  }

 private:
  std::vector<Header::Field> fields_;
  std::vector<size_t> starts_;  // where each field's line starts in lines_, and the end
  std::string lines_;
  uint64_t id_;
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

// The reason phrase of a status code, or "" for codes without one.
std::string_view reasonPhrase(int status);

// Replaces `out` with the header block, ending in the empty line. A pure
// function of `head`: the same parts give the same bytes, whatever was
// formatted before.
//
// Behind it sits a memo per thread of the last head's leading part (status
// line and field lines) with copies of everything it was made from; a head
// whose version, status, Connection decision, field block and fields (byte
// for byte) equal those copies reuses its lines instead of formatting them
// again. The memo only saves work: with it off, every head is formatted
// from its parts, to the same bytes.
void formatHead(const HeadParts& head, std::string& out);

// Turns the memo behind formatHead on (the default) or off, for all threads;
// for tests, and for measuring what the memo saves.
void setHeadMemo(bool on);

}  // namespace http
