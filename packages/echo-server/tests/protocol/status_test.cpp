// The reason phrases of the status line.
#include "protocol/status.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ReasonPhrase, KnownAndUnknownCodes) {
  EXPECT_EQ(http::reasonPhrase(200), "OK");
  EXPECT_EQ(http::reasonPhrase(307), "Temporary Redirect");
  EXPECT_EQ(http::reasonPhrase(413), "Content Too Large");
  EXPECT_EQ(http::reasonPhrase(431), "Request Header Fields Too Large");
  EXPECT_EQ(http::reasonPhrase(505), "HTTP Version Not Supported");
  EXPECT_EQ(http::reasonPhrase(299), "");
  EXPECT_EQ(http::reasonPhrase(0), "");
  EXPECT_EQ(http::reasonPhrase(-200), "");
}

// A phrase goes on the status line as it is: only codes of the five classes
// have one, and it holds nothing but spaces and visible characters.
TEST(ReasonPhrase, OnlyStatusLineTextForCodesOfTheFiveClasses) {
  int named = 0;
  for (int status = -1; status <= 1000; ++status) {
    const std::string_view phrase = http::reasonPhrase(status);
    if (phrase.empty()) continue;
    ++named;
    EXPECT_TRUE(status >= 100 && status <= 599) << status;
    EXPECT_NE(phrase.front(), ' ') << status;
    EXPECT_NE(phrase.back(), ' ') << status;
    for (char c : phrase) EXPECT_TRUE(c == ' ' || (c > ' ' && c < 0x7f)) << status << ": " << phrase;
  }
  EXPECT_GT(named, 30);
}

}  // namespace
