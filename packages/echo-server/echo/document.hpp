#pragma once
// The echo document: one line of JSON describing a request, written into
// room sized beforehand by the same code that writes it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/cursor.hpp"

namespace echo {

struct EchoResponse {
  struct Entry {
    std::string_view name;
    std::string_view value;
  };
  int64_t Timestamp = 0;
  std::string_view Method;
  std::string_view URL;
  std::string_view Path;
  // Map members, sorted by name in byte order. Entries sharing a name make
  // one member whose value is theirs joined with ", ", in order.
  std::span<const Entry> Headers;
  std::span<const Entry> Query;
  std::string_view Body;  // left out of the document when empty
  std::string_view ClientIP;
};

// Each writer below needs the room its Room function gives, and may
// overwrite bytes past what it writes within that room.

// The whole document, with its line feed.
std::size_t echoDocumentRoom(const EchoResponse& r);
void writeEchoDocument(base::Cursor& out, const EchoResponse& r);

// The document in parts, for a body escaped apart from the rest (r.Body is
// not read): everything before the body's escaped bytes, and everything
// after them. The body's bytes go between with writeEchoBody, in slices that
// can each be escaped on their own (see json::writeEscaped).
std::size_t echoLeadingRoom(const EchoResponse& r);
void writeEchoLeading(base::Cursor& out, const EchoResponse& r);
std::size_t echoTrailingRoom(const EchoResponse& r);
void writeEchoTrailing(base::Cursor& out, const EchoResponse& r);
std::size_t echoBodyRoom(std::size_t sliceBytes);
void writeEchoBody(base::Cursor& out, std::string_view slice);
// The bytes writeEchoBody writes for `slice`, found without writing them.
std::size_t echoBodyLength(std::string_view slice);

}  // namespace echo
