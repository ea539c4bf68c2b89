// Percent-escapes and authorities of request-targets.
#include "protocol/target.hpp"

#include <algorithm>

#include "protocol/token.hpp"

namespace http {
namespace {

// Characters that may stand unescaped in a URL authority's host name or IP
// literal. Wider than what the Host header admits (token.hpp).
bool isUrlHostChar(unsigned char c) {
  if (c >= 0x80 || isAlpha(c) || isDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos;
}

// "%" is in the set, so an escape in the userinfo passes as plain characters, without its hex
// digits being looked at here.
bool isUserinfoChar(unsigned char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  return std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Host escapes may only stand for non-ASCII bytes, or be "%25".
bool isValidUrlHost(std::string_view h) {
  for (size_t i = 0; i < h.size(); ++i) {
    unsigned char c = h[i];
    if (c == '%') {
      const int b = escapedByte(h, i);
      // "%41" decodes to 65 and is refused, "%C3" decodes to 195 and passes, and "%25" is the one
      // ASCII exception.
      if (b < 0 || (b < 0x80 && b != '%')) return false;
      i += 2;
    } else if (!isUrlHostChar(c)) {
      return false;
    }
  }
  return true;
}

// An empty port passes, as all_of is true for an empty range, so "host:" is accepted.
bool isValidPort(std::string_view p) { return std::all_of(p.begin(), p.end(), isDigit); }

}  // namespace

bool isValidAuthority(std::string_view a) {
  // Splitting at the last "@" leaves earlier ones in the userinfo, whose character set admits
  // them.
  size_t at = a.rfind('@');
  if (at != std::string_view::npos) {
    if (!std::all_of(a.begin(), a.begin() + at, [](char c) { return isUserinfoChar(c); })) return false;
    a.remove_prefix(at + 1);
  }
  // The colons inside a bracketed literal must not be taken for the port's: in "[::1]:80" the
  // bracket closes at index 4 and only ":80" is checked as a port.
  if (!a.empty() && a[0] == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !isValidPort(rest.substr(1)))) return false;
    return isValidUrlHost(a.substr(0, close + 1));
  }
  size_t colon = a.rfind(':');
  if (colon != std::string_view::npos) {
    if (!isValidPort(a.substr(colon + 1))) return false;
    a = a.substr(0, colon);
  }
  return isValidUrlHost(a);
}

bool hasValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (escapedByte(s, i) < 0) return false;
    // With the loop's own ++i this steps over all three bytes, so the hex digits are not examined
    // again.
    i += 2;
  }
  return true;
}

bool unescapePath(std::string_view in, std::string& out) {
  // Each escape turns three bytes into one, so the result fits in this reservation and the pushes
  // below don't reallocate.
  out.reserve(out.size() + in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    const int b = escapedByte(in, i);
    if (b < 0) return false;
    out.push_back(static_cast<char>(b));
    i += 2;
  }
  return true;
}

}  // namespace http
