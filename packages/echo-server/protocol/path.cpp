// Path cleaning and segment-wise route matching.
#include "protocol/path.hpp"

#include "protocol/target.hpp"

namespace http {
namespace {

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

}  // namespace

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

}  // namespace http
