#pragma once
// JSON string encoding for the echo document: HTML-safe, one line, and
// byte-exact (see the rules in json_writer.cpp).
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace echo {

// Appends the escaped form of `s` to `out`, without the surrounding quotes.
// Bytes that do not form valid UTF-8 are written as \ufffd, one per byte.
// Escaping a string in pieces gives the same text as escaping it whole when
// every piece but the first starts with a byte that is not a UTF-8
// continuation byte (0x80..0xBF), or follows three of them: no sequence
// crosses such a cut.
void appendJsonEscaped(std::string& out, std::string_view s);

// The number of bytes appendJsonEscaped(out, s) appends, found without
// writing them.
std::size_t jsonEscapedLength(std::string_view s);

// The room writeJsonEscaped needs at `out` for an input of `n` bytes: every
// byte may take six, and the last block may be stored whole past the end.
constexpr std::size_t jsonEscapedRoom(std::size_t n) { return 6 * n + 64; }

// Writes what appendJsonEscaped would append at `out`, which has
// jsonEscapedRoom(s.size()) bytes of room, and returns the end of it. Bytes
// past the end may be overwritten.
char* writeJsonEscaped(char* out, std::string_view s);

// Appends `s` as a complete JSON string literal, quotes included.
inline void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  appendJsonEscaped(out, s);
  out.push_back('"');
}

namespace json_detail {

// One compiled implementation of the two functions above.
struct Escaper {
  const char* name;
  void (*append)(std::string& out, std::string_view s);
  std::size_t (*length)(std::string_view s);
  char* (*write)(char* out, std::string_view s);  // without the short-input path
};

// The implementations this processor can run, slowest first; the last one is
// the one appendJsonEscaped, jsonEscapedLength and writeJsonEscaped use. For tests and
// benchmarks.
std::span<const Escaper> escapers();

}  // namespace json_detail

}  // namespace echo
