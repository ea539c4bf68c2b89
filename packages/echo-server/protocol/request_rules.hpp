#pragma once
// What a parsed request head means: the fields these rules know and what each
// means to them, the body's framing, the version and Host checks, the verdict
// on the fields' syntax, and which fields the handler sees. The parser looks
// each field up in the table of known fields as it adds it and hands the
// known ones to NotedFields::note(); its caller applies the rules.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "protocol/refusal.hpp"
#include "protocol/request_head.hpp"

namespace http {

// What a known field is noted as while the head's fields are added.
enum class Noted : uint8_t { Nothing, Host, ContentLength, TransferEncoding, Pragma, CacheControl };

// What the rules make of a known field, as flags.
enum FieldUse : uint8_t {
  // Never among the handler's fields: the rules alone judge it (Host).
  kNotForHandler = 1,
  // Its syntax is the framing rules' to judge, which refuse a bad one or
  // take it out unread.
  kFramingSyntax = 2,
  // Taken out unread beside a chunked body: neither a bad byte in it refuses
  // the head nor does the handler see it.
  kUnreadBesideChunked = 4,
  // Taken out of the handler's fields always (the rules consume it).
  kConsumed = 8,
  // Only its first occurrence reaches the handler.
  kFirstOnly = 16,
};

struct KnownField {
  std::string_view name;  // canonical (canonicalizeHeaderName)
  Noted noted;
  uint8_t use;  // FieldUse
};

// Every field the request rules treat apart from the others.
inline constexpr KnownField kKnownFields[] = {
    {"Host", Noted::Host, kNotForHandler},
    {"Content-Length", Noted::ContentLength, kFramingSyntax | kUnreadBesideChunked | kFirstOnly},
    {"Transfer-Encoding", Noted::TransferEncoding, kFramingSyntax | kConsumed},
    {"Trailer", Noted::Nothing, kUnreadBesideChunked},
    {"Pragma", Noted::Pragma, 0},
    {"Cache-Control", Noted::CacheControl, 0},
};

namespace detail {
template <size_t... I>
const KnownField* findKnownField(std::string_view name, std::index_sequence<I...>) {
  const KnownField* found = nullptr;
  // Each entry's length and text are constants here, so each comparison is a
  // few word compares.
  (void)((name.size() == kKnownFields[I].name.size() &&
          std::memcmp(name.data(), kKnownFields[I].name.data(), kKnownFields[I].name.size()) == 0 &&
          (found = &kKnownFields[I])) ||
         ...);
  return found;
}
}  // namespace detail

// The table's entry for a canonical field name, or null.
inline const KnownField* findKnownField(std::string_view name) {
  return detail::findKnownField(name, std::make_index_sequence<std::size(kKnownFields)>{});
}

// The known fields' values the rules need, noted as the parser adds each field.
struct NotedFields {
  size_t hosts = 0, codings = 0, lengths = 0;
  bool differentLengths = false, pragmaSeen = false, cacheControl = false;
  std::string_view host, coding, length, pragma;

  // Notes a known field; false when the handler's fields must not hold it.
  bool note(const KnownField& field, std::string_view value) {
    switch (field.noted) {
      case Noted::Nothing:
        break;
      case Noted::Host:
        if (hosts++ == 0) host = value;
        break;
      case Noted::ContentLength:
        if (lengths++ == 0)
          length = value;
        else
          differentLengths |= value != length;
        break;
      case Noted::TransferEncoding:
        if (codings++ == 0) coding = value;
        break;
      case Noted::Pragma:
        if (!pragmaSeen) {
          pragmaSeen = true;
          pragma = value;
        }
        break;
      case Noted::CacheControl:
        cacheControl = true;
        break;
    }
    return !(field.use & kNotForHandler);
  }
};

// What the parser saw of the head's syntax beyond its lines, which it has
// already found sound.
struct HeadSyntax {
  bool preface = false;  // the request line was HTTP/2's "PRI * HTTP/2.0"
  // Some field's name or value holds a byte it may not: the rules judge
  // every field in full.
  bool oddBytes = false;
};

// A complete head as the parser leaves it, besides the RequestHead it fills.
struct ParsedHead {
  NotedFields noted;
  HeadSyntax syntax;
};

// Settles the framing (`req.contentLength`) of a head RequestParser::finish()
// filled, checks its version and Host, then its fields' syntax, keeps only
// the fields a handler sees, and sets `req.host` (the Host value unless the
// target carried an authority). Returns the first refusal, in that order, or
// Refusal::None.
Refusal applyRequestRules(const ParsedHead& head, RequestHead& req);

}  // namespace http
