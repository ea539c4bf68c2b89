// Target, query and path rules: decoding, cleaning and route matching.
#include "protocol/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "protocol/token.hpp"

namespace http {

namespace {

constexpr size_t kMaxQuerySegments = 10000;

// Decodes the escape starting at s[i] == '%'; -1 when it is not followed by
// two hex digits.
int escapedByte(std::string_view s, size_t i) {
  if (i + 2 >= s.size()) return -1;
  const int hi = hexDigitValue(s[i + 1]);
  const int lo = hexDigitValue(s[i + 2]);
  if (hi < 0 || lo < 0) return -1;
  return hi * 16 + lo;
}

// The bytes that end, split or skip a query segment, or that decode to
// something else.
constexpr std::array<bool, 256> makeQueryMarks() {
  std::array<bool, 256> t{};
  for (char c : std::string_view("&;=+%")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr auto kQueryMark = makeQueryMarks();

// Decodes `seg` on the fly and compares it with `pat`; an invalid escape
// makes the segment compare as it stands.
bool segmentMatches(std::string_view seg, std::string_view pat) {
  if (!hasValidEscapes(seg)) return seg == pat;
  size_t j = 0;
  for (size_t i = 0; i < seg.size(); ++j) {
    if (j >= pat.size()) return false;
    char c = seg[i];
    if (c == '%') {
      c = static_cast<char>(escapedByte(seg, i));
      i += 3;
    } else {
      ++i;
    }
    if (c != pat[j]) return false;
  }
  return j == pat.size();
}

// Characters that may stand unescaped in a URL authority's host name or IP
// literal. Wider than what the Host header admits (token.hpp).
bool isUrlHostChar(unsigned char c) {
  if (c >= 0x80 || isAlpha(c) || isDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos;
}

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
      if (b < 0 || (b < 0x80 && b != '%')) return false;
      i += 2;
    } else if (!isUrlHostChar(c)) {
      return false;
    }
  }
  return true;
}

bool isValidPort(std::string_view p) { return std::all_of(p.begin(), p.end(), isDigit); }

}  // namespace

bool isValidAuthority(std::string_view a) {
  size_t at = a.rfind('@');
  if (at != std::string_view::npos) {
    if (!std::all_of(a.begin(), a.begin() + at, [](char c) { return isUserinfoChar(c); })) return false;
    a.remove_prefix(at + 1);
  }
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
    i += 2;
  }
  return true;
}

bool unescapePath(std::string_view in, std::string& out) {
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

void parseQuery(std::string_view raw, std::vector<QueryParam>& out, std::string& storage) {
  // Old views point into `storage`, so they go with it.
  out.clear();
  storage.clear();
  // A query shorter than the limit cannot have too many segments.
  if (raw.size() >= kMaxQuerySegments &&
      static_cast<size_t>(std::count(raw.begin(), raw.end(), '&')) + 1 > kMaxQuerySegments)
    return;

  // Decoding never lengthens text, so the decoded bytes fit in raw.size()
  // and the views taken below stay valid while the rest is decoded.
  storage.resize(raw.size());
  char* const base = storage.data();
  size_t used = 0;
  size_t i = 0;
  const size_t n = raw.size();
  // Each round decodes one segment straight into `storage`, and takes it
  // back when the segment is skipped.
  for (;;) {
    const size_t segment = i;
    const size_t nameStart = used;
    size_t valueStart = std::string_view::npos;
    bool skip = false;
    for (; i < n; ++i) {
      const char c = raw[i];
      if (!kQueryMark[static_cast<unsigned char>(c)]) {
        base[used++] = c;
        continue;
      }
      if (c == '&') break;
      if (c == '+') {
        base[used++] = ' ';
      } else if (c == '=') {
        if (valueStart == std::string_view::npos)
          valueStart = used;
        else
          base[used++] = c;
      } else if (c == ';') {
        skip = true;
      } else {  // "%"
        const int b = escapedByte(raw, i);
        if (b < 0) {
          skip = true;
        } else {
          base[used++] = static_cast<char>(b);
          i += 2;
        }
      }
    }
    if (skip || i == segment) {
      used = nameStart;
    } else {
      if (valueStart == std::string_view::npos) valueStart = used;
      out.push_back({std::string_view(base + nameStart, valueStart - nameStart),
                     std::string_view(base + valueStart, used - valueStart)});
    }
    if (i >= n) break;
    ++i;
  }
  storage.resize(used);
}

bool isCleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  size_t start = 1;
  for (size_t i = 1;; ++i) {
    if (i < p.size() && p[i] != '/') continue;
    const size_t len = i - start;
    if ((len == 1 || len == 2) && p[start] == '.' && p[i - 1] == '.') return false;
    if (i == p.size()) return true;
    if (len == 0) return false;
    start = i + 1;
  }
}

std::string cleanPath(std::string_view path) {
  if (isCleanPath(path)) return std::string(path);

  // The result is at most one byte longer than the input (a "/" in front).
  std::string out;
  out.reserve(path.size() + 1);
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(i, end - i);
    i = end;
    if (seg == ".") continue;
    if (seg == "..") {
      // Every kept segment starts with "/", so this drops the last one; at
      // the root there is nothing to drop.
      if (!out.empty()) out.resize(out.rfind('/'));
      continue;
    }
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) {
    out.push_back('/');
  } else if (path.back() == '/') {
    out.push_back('/');
  }
  return out;
}

bool pathMatchesExactly(std::string_view path, std::string_view pattern) {
  // Decoding only shortens segments, so a path no longer than the pattern
  // matches only as it stands; when the pattern holds no "%", no segment of
  // an equal path is decoded either.
  if (path.size() < pattern.size()) return false;
  if (path.size() == pattern.size()) {
    if (path != pattern) return false;
    if (pattern.find('%') == std::string_view::npos) return true;
  }
  size_t pi = 0;
  size_t qi = 0;
  for (;;) {
    const size_t pe = path.find('/', pi);
    const size_t qe = pattern.find('/', qi);
    if (!segmentMatches(path.substr(pi, pe - pi), pattern.substr(qi, qe - qi))) return false;
    const bool pathDone = pe == std::string_view::npos;
    const bool patternDone = qe == std::string_view::npos;
    if (pathDone || patternDone) return pathDone == patternDone;
    pi = pe + 1;
    qi = qe + 1;
  }
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string hexEscapeNonAscii(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t high = static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) > 127; }));
  std::string out;
  out.reserve(s.size() + 2 * high);
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 127) {
      out.push_back(c);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace http
