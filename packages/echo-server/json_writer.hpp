#pragma once
// JSON string encoding for the echo document: HTML-safe, one line, and
// byte-exact (see the rules in json_writer.cpp).
#include <cstddef>
#include <string>
#include <string_view>

namespace echo {

// Appends the escaped form of `s` to `out`, without the surrounding quotes.
// Bytes that do not form valid UTF-8 are written as \ufffd, one per byte.
void appendJsonEscaped(std::string& out, std::string_view s);

// The number of bytes appendJsonEscaped would append for `s`.
size_t jsonEscapedLength(std::string_view s);

// Appends `s` as a complete JSON string literal, quotes included.
inline void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  appendJsonEscaped(out, s);
  out.push_back('"');
}

}  // namespace echo
