// The request-target's escapes: decoding a path's "%XX" and refusing bad ones.
#include "protocol/target.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/allocation_count.hpp"

namespace {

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

TEST(UnescapePath, HotPathsAllocateOnlyTheirResult) {
#ifndef ECHO_TEST_COUNTS_ALLOCATIONS
  GTEST_SKIP() << "allocations are counted through AddressSanitizer's malloc hooks";
#else
  using testalloc::allocationsDuring;
  const std::string longPath = "/" + std::string(200, 'a') + "/%62%63/" + std::string(200, 'd');
  std::string decoded;
  decoded.reserve(longPath.size());
  EXPECT_EQ(allocationsDuring([&] { EXPECT_TRUE(http::unescapePath(longPath, decoded)); }), 0u);
#endif
}

}  // namespace
