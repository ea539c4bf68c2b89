// The query parser: segment rules, the segment limit, and where the decoded pairs live.
#include "protocol/query.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/allocation_count.hpp"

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

TEST(ParseQuery, HotPathsAllocateOnlyTheirResult) {
#ifndef ECHO_TEST_COUNTS_ALLOCATIONS
  GTEST_SKIP() << "allocations are counted through AddressSanitizer's malloc hooks";
#else
  using testalloc::allocationsDuring;
  const std::string query = repeatedQuery(5000) + "&a=%41+b&&c;d&x=%zz";
  std::vector<http::QueryParam> out;
  std::string storage;
  http::parseQuery(query, out, storage);
  // With the vector and the storage grown once, another parse needs nothing.
  EXPECT_EQ(allocationsDuring([&] { http::parseQuery(query, out, storage); }), 0u);
  EXPECT_EQ(out.size(), 5001u);
#endif
}

}  // namespace
