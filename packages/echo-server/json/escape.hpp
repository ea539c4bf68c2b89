#pragma once
// JSON string encoding for the echo document: HTML-safe, one line, and
// byte-exact (see the rules in escape.cpp).
#include <cstddef>
#include <span>
#include <string_view>

namespace echo {

// The most bytes one input byte becomes ("\u00XX").
constexpr std::size_t kJsonEscapedGrowth = 6;
// The bytes past the escaped text writeJsonEscaped may overwrite: its last
// block is stored whole.
constexpr std::size_t kJsonEscapedSlack = 64;

// The room writeJsonEscaped needs at `out` for an input of `n` bytes.
constexpr std::size_t jsonEscapedRoom(std::size_t n) { return kJsonEscapedGrowth * n + kJsonEscapedSlack; }

// Writes the escaped form of `s` at `out`, without the surrounding quotes,
// and returns its end; `out` has jsonEscapedRoom(s.size()) bytes of room, and
// bytes past the end may be overwritten. Bytes that do not form valid UTF-8
// are written as \ufffd, one per byte. Escaping a string in pieces gives the
// same text as escaping it whole when every piece but the first starts with
// a byte that is not a UTF-8 continuation byte (0x80..0xBF), or follows
// three of them: no sequence crosses such a cut.
char* writeJsonEscaped(char* out, std::string_view s);

// The number of bytes writeJsonEscaped(out, s) writes, found without
// writing them.
std::size_t jsonEscapedLength(std::string_view s);

namespace json_detail {

// One compiled implementation of the two functions above.
struct Escaper {
  const char* name;
  char* (*write)(char* out, std::string_view s);  // without the short-input path
  std::size_t (*length)(std::string_view s);
};

// The implementations this processor can run, slowest first; the last one is
// the one writeJsonEscaped and jsonEscapedLength use. For tests and
// benchmarks.
std::span<const Escaper> escapers();

}  // namespace json_detail

}  // namespace echo
