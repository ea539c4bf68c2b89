// Character-class rules: tokens, canonical header names, list tokens, field and Host values.
#include "protocol/token.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/case_rule.hpp"

namespace {

using namespace std::string_literals;

constexpr std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";

bool isLetterOrDigit(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

TEST(Token, TokenCharIsExactlyLettersDigitsAndTcharPunctuation) {
  for (int c = 0; c < 256; ++c) {
    bool want = isLetterOrDigit(c) || (kTokenPunct.find(static_cast<char>(c)) != std::string_view::npos);
    EXPECT_EQ(http::isTokenChar(static_cast<unsigned char>(c)), want) << "byte " << c;
    EXPECT_EQ(http::isToken(std::string(1, static_cast<char>(c))), want) << "byte " << c;
  }
}

TEST(Token, TargetCharIsAnyByteButControlsSpaceAndDelAndPlainPathCharLeavesOutQueryAndEscape) {
  for (int c = 0; c < 256; ++c) {
    const bool target = c > 0x20 && c != 0x7f;
    EXPECT_EQ(http::isTargetChar(static_cast<unsigned char>(c)), target) << "byte " << c;
    EXPECT_EQ(http::isPlainPathChar(static_cast<unsigned char>(c)), target && c != '?' && c != '%')
        << "byte " << c;
  }
}

TEST(Token, IsToken) {
  struct Case {
    std::string in;
    bool want;
  };
  const Case cases[] = {
      {"GET", true},
      {"X-Request-Id", true},
      {std::string(kTokenPunct), true},
      {"a1" + std::string(kTokenPunct) + "Z9", true},
      {"", false},
      {" ", false},
      {"GET ", false},
      {"a b", false},
      {"(", false},
      {"a(b", false},
      {"Host:", false},
      {":", false},
      {"a\tb", false},
      {"\"q\"", false},
      {"a/b", false},
      {"a@b", false},
      {"a\x7f", false},
      {"a\x80", false},
      {"\xc3\xa9", false},
      {"a\0b"s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::isToken(c.in), c.want) << '"' << c.in << '"';
}

TEST(Token, CanonicalHeaderName) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"x-request-id", "X-Request-Id"},
      {"WWW-Authenticate", "Www-Authenticate"},
      {"content-md5", "Content-Md5"},
      {"CONTENT-TYPE", "Content-Type"},
      {"Host", "Host"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"x-", "X-"},
      {"123-abc", "123-Abc"},
      {"x-1a", "X-1a"},
      {"x_y", "X_y"},
      {"x.y-z", "X.y-Z"},
      {"a", "A"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string name(c.in);
    http::canonicalizeHeaderName(name.data(), name.size());
    EXPECT_EQ(name, c.want) << c.in;
  }
}

using testrule::canonicalByRule;

// Every length up to past two blocks, every position, bytes at and around
// the letters' edges, with more bytes after the name that must come back
// unchanged; also every byte value at the positions next to block edges.
TEST(Token, CanonicalHeaderNameWithRoomFollowsTheRule) {
  const std::string base = "cOnTENT-tYPE-x--a-b9-Zz-_q.w~mm-aa-bb-cc-dd-ee";
  const std::string after = "-aZ:-b\r\n-cd-EF-gh";
  const std::string_view edges("aA zZ@[`{-0_:\x00\x7f\x80\xc1\xe1\xff", 20);
  auto check = [&](const std::string& name, size_t extra) {
    std::string buf = name + after.substr(0, extra);
    http::canonicalizeHeaderName(buf.data(), name.size(), buf.size());
    EXPECT_EQ(buf.substr(0, name.size()), canonicalByRule(name)) << '"' << name << "\" room +" << extra;
    EXPECT_EQ(buf.substr(name.size()), after.substr(0, extra)) << '"' << name << "\" room +" << extra;
  };
  for (size_t n = 1; n <= 40; ++n)
    for (size_t pos = 0; pos < n; ++pos)
      for (char b : edges)
        for (size_t extra : {size_t{0}, size_t{5}, after.size()}) {
          std::string name = base.substr(0, n);
          name[pos] = b;
          check(name, extra);
        }
  for (size_t pos : {0, 1, 14, 15, 16, 17}) {
    for (int b = 0; b < 256; ++b) {
      std::string name = base.substr(0, 20);
      name[pos] = static_cast<char>(b);
      check(name, after.size());
    }
  }
}

TEST(Token, HasToken) {
  struct Case {
    std::string_view value, token;
    bool want;
  };
  const Case cases[] = {
      {"close", "close", true},
      {"keep-alive, Close", "close", true},
      {"CLOSE", "close", true},
      {"closed", "close", false},
      {"unclose", "close", false},
      {"close-ish, x", "close", false},
      {"a,close", "close", true},
      {"a\tclose", "close", true},
      {"a close b", "close", true},
      {" \t,close,", "close", true},
      {"keep-alive", "close", false},
      {"", "close", false},
      {", ,\t", "close", false},
      {"upgrade, 100-Continue", "100-continue", true},
      {"100-continuex", "100-continue", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(http::hasToken(c.value, c.token), c.want) << '"' << c.value << "\" / " << c.token;
}

TEST(Token, FieldValueAllowsTabAndHighBytesButNoOtherControls) {
  for (int c = 0; c < 256; ++c) {
    bool want = c == '\t' || (c >= 0x20 && c != 0x7f);
    const std::string v = {'a', static_cast<char>(c), 'b'};
    EXPECT_EQ(http::isValidFieldValue(v), want) << "byte " << c;
  }
  EXPECT_TRUE(http::isValidFieldValue(""));
  EXPECT_TRUE(http::isValidFieldValue("text/html; q=0.9, \"quoted\" (comment)"));
  EXPECT_FALSE(http::isValidFieldValue("a\r\nX-Injected: 1"));
  EXPECT_FALSE(http::isValidFieldValue("trailing\x7f"));
  EXPECT_FALSE(http::isValidFieldValue("\x01"));
}

TEST(Token, HostValueAllowsOnlyItsCharacterSet) {
  constexpr std::string_view kHostPunct = "!$%&'()*+,-.:;=[]_~";
  for (int c = 0; c < 256; ++c) {
    bool want = isLetterOrDigit(c) || (kHostPunct.find(static_cast<char>(c)) != std::string_view::npos);
    const std::string v = {'h', static_cast<char>(c), 'h'};
    EXPECT_EQ(http::isValidHostHeader(v), want) << "byte " << c;
  }
  struct Case {
    std::string_view in;
    bool want;
  };
  const Case cases[] = {
      {"", true},
      {"example.com", true},
      {"127.0.0.1:9922", true},
      {"[::1]:80", true},
      {"xn--bcher-kva.example", true},
      {"a%20b", true},
      {"host name", false},
      {"host/path", false},
      {"user@host", false},
      {"h\xc3\xa9", false},
      {"h\"", false},
      {"<h>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::isValidHostHeader(c.in), c.want) << '"' << c.in << '"';
}

TEST(Token, TrimOwsRemovesSpacesAndTabsAtBothEndsOnly) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},           {"   ", ""},          {" \t \t", ""},     {"a", "a"},     {"  a  ", "a"},
      {"\ta b\t", "a b"}, {"a \t b", "a \t b"}, {" \r\n ", "\r\n"}, {"\va", "\va"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::trimOws(c.in), c.want) << '"' << c.in << '"';
}

TEST(Token, EqualFoldAsciiFoldsOnlyAsciiLetters) {
  EXPECT_TRUE(http::equalFoldAscii("chunked", "CHUNKED"));
  EXPECT_TRUE(http::equalFoldAscii("", ""));
  EXPECT_FALSE(http::equalFoldAscii("chunked", "chunke"));
  EXPECT_FALSE(http::equalFoldAscii("@", "`"));
  EXPECT_FALSE(http::equalFoldAscii("[", "{"));
  EXPECT_FALSE(http::equalFoldAscii("\xc3\xa9", "\xc3\x89"));
}

}  // namespace
