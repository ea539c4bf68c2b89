// Escapes for a redirect: the HTML of its body's link and the non-ASCII bytes of its Location.
#include "protocol/link_escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace {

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

}  // namespace
