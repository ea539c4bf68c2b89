// Path rules for routing: cleaning a path, and matching it against a route's pattern.
#include "protocol/path.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "support/allocation_count.hpp"

namespace {

TEST(CleanPath, Cases) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//echo", "/echo"},
      {"/./echo", "/echo"},
      {"/api/../echo", "/echo"},
      {"/echo/.", "/echo"},
      {"/echo/./", "/echo/"},
      {"//echo//", "/echo/"},
      {"/..", "/"},
      {"/../", "/"},
      {"/../echo", "/echo"},
      {"/echo", "/echo"},
      {"/echo/", "/echo/"},
      {"/a/b/", "/a/b/"},
      {"/%2e%2e/echo", "/%2e%2e/echo"},
      {"/a%2F..%2Fb", "/a%2F..%2Fb"},
      {"/a/b/../../..", "/"},
      {"a/b", "/a/b"},
      {"a/", "/a/"},
      {".", "/"},
      {"..", "/"},
      {"/a/./b/../c/", "/a/c/"},
      {"/.", "/"},
      {"/...", "/..."},
      {"/.a/..b/a.", "/.a/..b/a."},
      {"///", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/../../b/./c//", "/b/c/"},
      {"/abc/def/../../ghi", "/ghi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(http::cleanPath(c.in), c.want);
  }
}

// Checks what every cleaned path looks like: a leading "/", no empty, "." or
// ".." segment, and a trailing "/" only when the input had one (or at the root).
void expectCleanShape(std::string_view in, std::string_view out) {
  ASSERT_FALSE(out.empty());
  ASSERT_EQ(out[0], '/');
  const bool trailing = out.size() > 1 && out.back() == '/';
  EXPECT_EQ(trailing, !in.empty() && in.back() == '/' && out != "/");
  std::string_view body = out.substr(1);
  if (trailing) body.remove_suffix(1);
  if (body.empty()) return;
  size_t start = 0;
  for (;;) {
    const size_t slash = body.find('/', start);
    const std::string_view seg = body.substr(start, slash - start);
    EXPECT_FALSE(seg.empty() || seg == "." || seg == "..") << "segment \"" << seg << "\"";
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
}

TEST(CleanPath, CleaningIsIdempotentOverGeneratedPaths) {
  const std::string_view pieces[] = {"/", ".", "a", "%2e"};
  constexpr size_t kPieces = std::size(pieces);
  constexpr size_t kMaxLength = 7;
  size_t checked = 0;
  std::vector<size_t> digits;
  for (size_t len = 0; len <= kMaxLength; ++len) {
    digits.assign(len, 0);
    for (;;) {
      std::string in;
      for (size_t d : digits) in += pieces[d];
      SCOPED_TRACE(in);
      const std::string once = http::cleanPath(in);
      EXPECT_EQ(http::cleanPath(once), once);
      expectCleanShape(in, once);
      ++checked;

      size_t i = 0;
      while (i < len && ++digits[i] == kPieces) digits[i++] = 0;
      if (i == len) break;
    }
  }
  EXPECT_GT(checked, 20000u);
}

TEST(PathMatchesExactly, Cases) {
  struct Case {
    std::string_view path;
    std::string_view pattern;
    bool want;
  };
  const Case cases[] = {
      {"/echo", "/echo", true},
      {"/%65cho", "/echo", true},
      {"/%65CHO", "/eCHO", true},
      {"/ECHO", "/echo", false},
      {"/echo/", "/echo", false},
      {"/echo", "/echo/", false},
      {"//echo", "/echo", false},
      {"/api/echo", "/api/echo", true},
      {"/api%2Fecho", "/api/echo", false},
      {"/api/%65cho", "/api/echo", true},
      {"/ech%zz", "/ech%zz", true},
      {"/ech%zz", "/echzz", false},
      {"/%65cho%zz", "/echo%zz", false},
      {"/echo%2", "/echo%2", true},
      {"", "/echo", false},
      {"/echo", "", false},
      {"", "", true},
      {"/", "/", true},
      {"/ech", "/echo", false},
      {"/echoo", "/echo", false},
      {"/%65ch", "/echo", false},
      {"/api", "/api/echo", false},
      {"/api/echo", "/api", false},
      {"/api/echo/x", "/api/echo", false},
      {"/%2e", "/.", true},
      {"/a%20b", "/a b", true},
      {"/a+b", "/a b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " vs " + std::string(c.pattern));
    EXPECT_EQ(http::pathMatchesExactly(c.path, c.pattern), c.want);
  }
}

TEST(Path, HotPathsAllocateOnlyTheirResult) {
#ifndef ECHO_TEST_COUNTS_ALLOCATIONS
  GTEST_SKIP() << "allocations are counted through AddressSanitizer's malloc hooks";
#else
  using testalloc::allocationsDuring;
  const std::string longPath = "/" + std::string(200, 'a') + "/%62%63/" + std::string(200, 'd');
  const std::string pattern = "/" + std::string(200, 'a') + "/bc/" + std::string(200, 'd');
  EXPECT_EQ(allocationsDuring([&] { EXPECT_TRUE(http::pathMatchesExactly(longPath, pattern)); }), 0u);

  std::string dirty;
  for (int i = 0; i < 200; ++i) dirty += "//segment/./x/../";
  EXPECT_LE(allocationsDuring([&] { EXPECT_EQ(http::cleanPath(dirty).size(), 200u * 8 + 1); }), 1u);
  EXPECT_LE(allocationsDuring([&] { EXPECT_EQ(http::cleanPath(longPath), longPath); }), 1u);
  EXPECT_EQ(allocationsDuring([&] { EXPECT_EQ(http::cleanPath("/echo"), "/echo"); }), 0u);
#endif
}

}  // namespace
