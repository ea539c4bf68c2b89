#pragma once
// The request-target's escapes and authority: checking and decoding "%XX",
// and what an authority may hold.
#include <cstddef>
#include <string>
#include <string_view>

#include "protocol/token.hpp"

namespace http {

// Decodes the escape starting at s[i] == '%'; -1 when it is not followed by
// two hex digits.
inline int escapedByte(std::string_view s, size_t i) {
  if (i + 2 >= s.size()) return -1;
  const int hi = hexDigitValue(s[i + 1]);
  const int lo = hexDigitValue(s[i + 2]);
  if (hi < 0 || lo < 0) return -1;
  return hi * 16 + lo;
}

// Decodes every "%XX" (hex digits of either case) into its byte; "+" stays
// "+". Appends to `out`. Returns false on a "%" not followed by two hex
// digits (the contents of `out` are then unspecified).
bool unescapePath(std::string_view in, std::string& out);

// Whether every "%" in `s` is followed by two hex digits: what unescapePath()
// accepts, checked without decoding.
bool hasValidEscapes(std::string_view s);

// authority = [userinfo "@"] host [":" port], as a request target may carry
// it: the host's escapes may stand only for bytes above 127, or be "%25".
bool isValidAuthority(std::string_view authority);

}  // namespace http
