#pragma once
// Character-class rules of HTTP/1.1 (RFC 9110) used by every part of the
// server: tokens, canonical header names, list tokens, field values,
// request-target bytes, the Host header's characters and hex digits.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http {

constexpr bool isDigit(int c) { return c >= '0' && c <= '9'; }
constexpr bool isAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The byte classes below as bits of one table, so that each check is a
// single lookup.
enum CharClass : uint8_t { kTokenChar = 1, kFieldValueChar = 2, kTargetChar = 4, kPlainPathChar = 8 };

constexpr std::array<uint8_t, 256> makeCharClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (isDigit(c) || isAlpha(c) ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos)
      t[c] |= kTokenChar;
    // A field value may hold no control byte other than HTAB, and no DEL.
    if ((c >= 0x20 || c == '\t') && c != 0x7f) t[c] |= kFieldValueChar;
    // A request-target may hold no control byte, space or DEL; in its path
    // "?" ends the path and "%" begins an escape.
    if (c > 0x20 && c != 0x7f) t[c] |= c == '?' || c == '%' ? kTargetChar : kTargetChar | kPlainPathChar;
  }
  return t;
}
inline constexpr std::array<uint8_t, 256> kCharClasses = makeCharClasses();

// tchar: letters, digits and !#$%&'*+-.^_`|~
constexpr bool isTokenChar(unsigned char c) { return kCharClasses[c] & kTokenChar; }
// Non-empty and made of token characters only.
bool isToken(std::string_view s);

// Canonical header name: the first letter and every letter after "-" in
// upper case, every other letter in lower case (x-request-id -> X-Request-Id).
void canonicalizeHeaderName(char* p, size_t n);
// The same for a name followed by more bytes, `room` in all from `p`, that
// may be read and are written back unchanged, which lets it take a vector's
// block at a time.
void canonicalizeHeaderName(char* p, size_t n, size_t room);

bool equalFoldAscii(std::string_view a, std::string_view b);

// True when the comma-separated `value` holds `token` (ASCII letters without
// regard to case); a token is bounded by the ends, ",", space or tab.
bool hasToken(std::string_view value, std::string_view token);

constexpr bool isFieldValueChar(unsigned char c) { return kCharClasses[c] & kFieldValueChar; }
bool isValidFieldValue(std::string_view value);

constexpr bool isTargetChar(unsigned char c) { return kCharClasses[c] & kTargetChar; }
// A target byte that stands for itself in a path: not "?" or "%".
constexpr bool isPlainPathChar(unsigned char c) { return kCharClasses[c] & kPlainPathChar; }

// The Host header's value: letters, digits and !$%&'()*+,-.:;=[]_~ only
// (empty is fine). Stricter than a URL authority's host (target.hpp), which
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
constexpr std::string_view trimOws(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

}  // namespace http
