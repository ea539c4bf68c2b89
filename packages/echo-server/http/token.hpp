#pragma once
// Character-class rules of HTTP/1.1 (RFC 9110) used by every part of the
// server: tokens, canonical header names, list tokens and field values.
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
bool isValidFieldValue(std::string_view value);

// Host: letters, digits and !$%&'()*+,-.:;=[]_~ only (empty is fine).
bool isValidHostValue(std::string_view value);

// Spaces and tabs removed at both ends.
std::string_view trimOws(std::string_view s);

}  // namespace http
