// Fuzzes the path helpers of http/url: cleanPath, unescapePath and
// pathMatchesExactly. The input is the path; for pathMatchesExactly the bytes
// after the first NUL are the pattern.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "protocol/path.hpp"
#include "protocol/target.hpp"

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Straightforward percent-decoding; false on a "%" without two hex digits.
bool referenceUnescape(std::string_view in, std::string& out) {
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (in.size() - i < 3) return false;
    const int hi = hexDigit(in[i + 1]);
    const int lo = hexDigit(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::vector<std::string_view> splitSlash(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = s.find('/', start);
    parts.push_back(s.substr(start, slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

bool referenceMatch(std::string_view path, std::string_view pattern) {
  const auto ps = splitSlash(path);
  const auto qs = splitSlash(pattern);
  if (ps.size() != qs.size()) return false;
  for (size_t i = 0; i < ps.size(); ++i) {
    std::string decoded;
    if (!referenceUnescape(ps[i], decoded)) decoded = std::string(ps[i]);
    if (decoded != qs[i]) return false;
  }
  return true;
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

void checkClean(std::string_view in) {
  const std::string c = http::cleanPath(in);
  FUZZ_CHECK(!c.empty() && c[0] == '/', "cleaned path does not start with /");
  FUZZ_CHECK(c.find("//") == std::string::npos, "cleaned path holds //");
  FUZZ_CHECK(c.find("/./") == std::string::npos, "cleaned path holds a /./ segment");
  FUZZ_CHECK(c.find("/../") == std::string::npos, "cleaned path holds a /../ segment");
  FUZZ_CHECK(!endsWith(c, "/.") && !endsWith(c, "/.."), "cleaned path ends in /. or /..");
  if (c != "/" && c.back() == '/')
    FUZZ_CHECK(!in.empty() && in.back() == '/', "trailing / that the input did not have");
  FUZZ_CHECK(c.size() <= in.size() + 1, "cleaned path longer than the input plus a leading /");
  FUZZ_CHECK(http::cleanPath(c) == c, "cleanPath is not idempotent");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const size_t nul = all.find('\0');
  const std::string_view path = all.substr(0, nul);
  const std::string_view pattern = nul == std::string_view::npos ? std::string_view() : all.substr(nul + 1);

  checkClean(all);
  checkClean(path);

  std::string got = "pre";
  std::string want = "pre";
  const bool ok = http::unescapePath(all, got);
  FUZZ_CHECK(ok == referenceUnescape(all, want), "unescapePath accepts/refuses differently from the rule");
  if (ok) FUZZ_CHECK(got == want, "unescapePath decoded differently from the rule");

  FUZZ_CHECK(http::pathMatchesExactly(path, pattern) == referenceMatch(path, pattern),
             "pathMatchesExactly differs from segment-wise comparison");
  // A path without escapes always matches itself.
  if (path.find('%') == std::string_view::npos)
    FUZZ_CHECK(http::pathMatchesExactly(path, path), "escape-free path does not match itself");
  return 0;
}
