#pragma once
// Escaping strings for JSON: the escaper's interface and its encoding rules.
//
// Encoding rules of writeEscaped, byte for byte:
//  - 0x20..0x7E other than '"', '\\', '<', '>' and '&' are copied unchanged,
//    and so is 0x7F;
//  - '"' is written \" and '\\' is written \\ ;
//  - 0x08 -> \b, 0x09 -> \t, 0x0A -> \n, 0x0C -> \f, 0x0D -> \r;
//  - every other byte below 0x20, and '<', '>', '&' (HTML escaping), is
//    written \u00XX with two lower-case hex digits ("<" -> \u003c,
//    ">" -> \u003e, "&" -> \u0026, 0x1B -> \u001b);
//  - at a byte >= 0x80 one UTF-8 sequence of at most four bytes is decoded
//    (Unicode table 3-7: no overlongs, no surrogates, nothing above
//    U+10FFFF). A valid sequence is copied unchanged, except U+2028 and
//    U+2029, written \u2028 and \u2029. A byte that does not begin a valid
//    sequence is written \ufffd and decoding resumes at the NEXT byte, so
//    E2 82 'a' gives \ufffd\ufffda. A real U+FFFD (EF BF BD) is copied.
#include <cstddef>
#include <span>
#include <string_view>

namespace json {

// The most bytes one input byte becomes ("\u00XX").
constexpr std::size_t kEscapedGrowth = 6;
// The bytes past the escaped text writeEscaped may overwrite: its last block
// is stored whole.
constexpr std::size_t kEscapedSlack = 64;

// The room writeEscaped needs at `out` for an input of `n` bytes.
constexpr std::size_t escapedRoom(std::size_t n) { return kEscapedGrowth * n + kEscapedSlack; }

// Writes the escaped form of `s` at `out`, without the surrounding quotes,
// and returns its end; `out` has escapedRoom(s.size()) bytes of room, and
// bytes past the end may be overwritten. Bytes that do not form valid UTF-8
// are written as \ufffd, one per byte. Escaping a string in pieces gives the
// same text as escaping it whole when every piece but the first starts with
// a byte that is not a UTF-8 continuation byte (0x80..0xBF), or follows
// three of them: no sequence crosses such a cut.
char* writeEscaped(char* out, std::string_view s);

// Where to end a piece of `s` of about `want` bytes so that the next piece
// starts at a cut the rule above allows: all of `s` when it is no longer,
// else the last allowed cut from `want` back to three bytes before it.
// `want` is at least 4, so the piece is never empty.
std::size_t pieceEnd(std::string_view s, std::size_t want);

// The number of bytes writeEscaped(out, s) writes, found without writing
// them.
std::size_t escapedLength(std::string_view s);

namespace detail {

// One compiled implementation of the two functions above.
struct Escaper {
  const char* name;
  char* (*write)(char* out, std::string_view s);  // without the short-input path
  std::size_t (*length)(std::string_view s);
};

// The implementations this processor can run, slowest first; the last one is
// the one writeEscaped and escapedLength use. For tests and benchmarks.
std::span<const Escaper> escapers();

}  // namespace detail

}  // namespace json
