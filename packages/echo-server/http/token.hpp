#pragma once
// Character-class rules of HTTP/1.1 (RFC 9110) used by every part of the
// server: tokens, canonical header names, list tokens, field values, the
// Host header's characters and hex digits.
#include <cstddef>
#include <string_view>

namespace http {

// tchar: letters, digits and !#$%&'*+-.^_`|~
bool isTokenChar(unsigned char c);
// Non-empty and made of token characters only.
bool isToken(std::string_view s);

// Canonical header name: the first letter and every letter after "-" in
// upper case, every other letter in lower case (x-request-id -> X-Request-Id).
void canonicalizeHeaderName(char* p, size_t n);

bool equalFoldAscii(std::string_view a, std::string_view b);

// True when the comma-separated `value` holds `token` (ASCII letters without
// regard to case); a token is bounded by the ends, ",", space or tab.
bool hasToken(std::string_view value, std::string_view token);

// A field value may hold no control byte other than HTAB, and no DEL.
constexpr bool isFieldValueChar(unsigned char c) { return (c >= 0x20 || c == '\t') && c != 0x7f; }
bool isValidFieldValue(std::string_view value);

// The Host header's value: letters, digits and !$%&'()*+,-.:;=[]_~ only
// (empty is fine). Stricter than a URL authority's host (url.hpp), which
// also admits bytes above 127 and a few more delimiters.
bool isValidHostHeader(std::string_view value);

// The value of a hex digit of either case, or -1.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Spaces and tabs removed at both ends.
std::string_view trimOws(std::string_view s);

}  // namespace http
