// Target rules: path unescaping, query parsing, path cleaning, route matching and escaping for redirects.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/link_escape.hpp"
#include "protocol/path.hpp"
#include "protocol/query.hpp"
#include "protocol/target.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define URL_TEST_COUNTS_ALLOCATIONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define URL_TEST_COUNTS_ALLOCATIONS 1
#endif
#endif

#ifdef URL_TEST_COUNTS_ALLOCATIONS
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs toPairs(const std::vector<http::QueryParam>& params) {
  Pairs out;
  for (const auto& p : params) out.emplace_back(std::string(p.name), std::string(p.value));
  return out;
}

// Builds `segments` copies of "k=v" joined by "&".
std::string repeatedQuery(size_t segments) {
  std::string q;
  for (size_t i = 0; i < segments; ++i) {
    if (i) q += '&';
    q += "k=v";
  }
  return q;
}

TEST(UnescapePath, DecodesEscapesAndRejectsBadOnes) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string out;  // checked only when ok
  };
  const Case cases[] = {
      {"", true, ""},
      {"/echo", true, "/echo"},
      {"%20", true, " "},
      {"a%2Fb", true, "a/b"},
      {"a%2fb", true, "a/b"},
      {"%41%62%7e", true, "Ab~"},
      {"a+b", true, "a+b"},
      {"%2b", true, "+"},
      {"%00%ff", true, std::string("\0\xff", 2)},
      {"%252F", true, "%2F"},
      {"%", false, ""},
      {"%2", false, ""},
      {"abc%", false, ""},
      {"%zz", false, ""},
      {"%g0", false, ""},
      {"%0g", false, ""},
      {"ok%20then%x1", false, ""},
      // The view ends inside the escape although the buffer goes on.
      {std::string_view("%4A", 2), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    std::string out;
    EXPECT_EQ(http::unescapePath(c.in, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.out);
    }
  }
}

TEST(UnescapePath, AppendsToExistingOutput) {
  std::string out = "pre:";
  ASSERT_TRUE(http::unescapePath("a%20b", out));
  EXPECT_EQ(out, "pre:a b");
}

TEST(ParseQuery, FollowsTheSegmentRules) {
  struct Case {
    std::string_view raw;
    Pairs want;
  };
  const Case cases[] = {
      {"a=1&a=2&b&=c&&d=%zz&e=x+y%21", {{"a", "1"}, {"a", "2"}, {"b", ""}, {"", "c"}, {"e", "x y!"}}},
      {"x=1;y=2&z=3", {{"z", "3"}}},
      {"q=%41", {{"q", "A"}}},
      {"plus=%2b&space=+", {{"plus", "+"}, {"space", " "}}},
      {"", {}},
      {"&&&", {}},
      {"&a=1&", {{"a", "1"}}},
      {"=", {{"", ""}}},
      {"a=", {{"a", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"%61%3D=%3d", {{"a=", "="}}},
      {"a%3Bb=%3b", {{"a;b", ";"}}},
      {";&a=1;&b=;2&c=3", {{"c", "3"}}},
      {"%zz=1&ok=1", {{"ok", "1"}}},
      {"a=%&b=%4&c=%4g&d=%4A&e=%4a", {{"d", "J"}, {"e", "J"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"n=%00%FF", {{"n", std::string("\0\xff", 2)}}},
      {"b=2&a=1&b=3", {{"b", "2"}, {"a", "1"}, {"b", "3"}}},
      {std::string_view("a=%4A", 4), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.raw));
    std::vector<http::QueryParam> out;
    std::string storage;
    http::parseQuery(c.raw, out, storage);
    EXPECT_EQ(toPairs(out), c.want);
  }
}

TEST(ParseQuery, SegmentLimit) {
  std::vector<http::QueryParam> out;
  std::string storage;

  http::parseQuery(repeatedQuery(10000), out, storage);
  EXPECT_EQ(out.size(), 10000u);

  http::parseQuery(repeatedQuery(10001), out, storage);
  EXPECT_TRUE(out.empty());

  // The limit counts separators, not the pairs they would yield.
  http::parseQuery("a=1" + std::string(10000, '&'), out, storage);
  EXPECT_TRUE(out.empty());
  http::parseQuery("a=1" + std::string(9999, '&'), out, storage);
  EXPECT_EQ(toPairs(out), (Pairs{{"a", "1"}}));
}

TEST(ParseQuery, ResetsOutputAndViewsPointIntoStorage) {
  std::vector<http::QueryParam> out{{"stale", "stale"}};
  std::string storage = "old contents";
  const std::string raw = "first=%41%42&second=x+y&bad=%&third=3";
  http::parseQuery(raw, out, storage);

  EXPECT_EQ(toPairs(out), (Pairs{{"first", "AB"}, {"second", "x y"}, {"third", "3"}}));
  EXPECT_GE(storage.capacity(), raw.size());
  const char* begin = storage.data();
  const char* end = begin + storage.size();
  for (const auto& p : out) {
    EXPECT_TRUE(p.name.data() >= begin && p.name.data() + p.name.size() <= end);
    EXPECT_TRUE(p.value.data() >= begin && p.value.data() + p.value.size() <= end);
  }

  http::parseQuery(repeatedQuery(10001), out, storage);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(storage.empty());
}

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

TEST(HtmlEscape, Cases) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"/plain/path?x=1", "/plain/path?x=1"},
      {"&<>\"'", "&amp;&lt;&gt;&#34;&#39;"},
      {"<a href=\"/x?a=1&b=2\">it's</a>", "&lt;a href=&#34;/x?a=1&amp;b=2&#34;&gt;it&#39;s&lt;/a&gt;"},
      {"&amp;", "&amp;amp;"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(std::string(in));
    EXPECT_EQ(http::htmlEscape(in), want);
  }
}

TEST(HexEscapeNonAscii, Cases) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"/echo?a=%20 b", "/echo?a=%20 b"},
      {"\x7f", "\x7f"},
      {"\x80", "%80"},
      {"\xff", "%ff"},
      {"/caf\xc3\xa9/", "/caf%c3%a9/"},
      {std::string_view("\0\xc3", 2), std::string_view("\0%c3", 4)},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(std::string(in));
    EXPECT_EQ(http::hexEscapeNonAscii(in), want);
  }
}

#ifdef URL_TEST_COUNTS_ALLOCATIONS
size_t gAllocations = 0;
void countAllocation(const volatile void*, size_t) { ++gAllocations; }
void ignoreFree(const volatile void*) {}

// Installed once: the sanitizer keeps only a few hook slots, and each
// installed copy would count every allocation again.
bool installAllocationCounter() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(countAllocation, ignoreFree) != 0;
  return installed;
}

size_t allocationsDuring(const auto& fn) {
  EXPECT_TRUE(installAllocationCounter());
  const size_t before = gAllocations;
  fn();
  return gAllocations - before;
}
#endif

TEST(UrlAllocations, HotPathsAllocateOnlyTheirResult) {
#ifndef URL_TEST_COUNTS_ALLOCATIONS
  GTEST_SKIP() << "allocations are counted through AddressSanitizer's malloc hooks";
#else
  const std::string query = repeatedQuery(5000) + "&a=%41+b&&c;d&x=%zz";
  std::vector<http::QueryParam> out;
  std::string storage;
  http::parseQuery(query, out, storage);
  // With the vector and the storage grown once, another parse needs nothing.
  EXPECT_EQ(allocationsDuring([&] { http::parseQuery(query, out, storage); }), 0u);
  EXPECT_EQ(out.size(), 5001u);

  const std::string longPath = "/" + std::string(200, 'a') + "/%62%63/" + std::string(200, 'd');
  const std::string pattern = "/" + std::string(200, 'a') + "/bc/" + std::string(200, 'd');
  EXPECT_EQ(allocationsDuring([&] { EXPECT_TRUE(http::pathMatchesExactly(longPath, pattern)); }), 0u);

  std::string dirty;
  for (int i = 0; i < 200; ++i) dirty += "//segment/./x/../";
  EXPECT_LE(allocationsDuring([&] { EXPECT_EQ(http::cleanPath(dirty).size(), 200u * 8 + 1); }), 1u);
  EXPECT_LE(allocationsDuring([&] { EXPECT_EQ(http::cleanPath(longPath), longPath); }), 1u);
  EXPECT_EQ(allocationsDuring([&] { EXPECT_EQ(http::cleanPath("/echo"), "/echo"); }), 0u);

  std::string decoded;
  decoded.reserve(longPath.size());
  EXPECT_EQ(allocationsDuring([&] { EXPECT_TRUE(http::unescapePath(longPath, decoded)); }), 0u);
#endif
}

}  // namespace
