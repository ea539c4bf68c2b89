// The echo document as bytes: a table of records and their exact lines, each
// written into a heap block of exactly the room the writer asks for, so
// AddressSanitizer reports a write past it; and the document in parts (the
// sliced echo's way) giving the same line as the whole.
#include "echo/document.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using Entry = echo::EchoResponse::Entry;

// Runs `write` on a cursor over exactly `room` bytes of their own.
template <class Write>
std::string writeInRoom(size_t room, Write write) {
  const std::unique_ptr<char[]> block(new char[room]);
  base::Cursor out(block.get(), room);
  write(out);
  return std::string(block.get(), static_cast<size_t>(out.position() - block.get()));
}

std::string document(const echo::EchoResponse& r) {
  return writeInRoom(echo::echoDocumentRoom(r), [&](base::Cursor& out) { echo::writeEchoDocument(out, r); });
}

// The leading part, the body escaped in slices of about `slice` bytes (moved
// on past a UTF-8 continuation byte, as the echo cuts them) and the
// trailing part, each written apart.
std::string inParts(const echo::EchoResponse& r, size_t slice) {
  std::string out =
      writeInRoom(echo::echoLeadingRoom(r), [&](base::Cursor& c) { echo::writeEchoLeading(c, r); });
  for (std::string_view rest = r.Body; !rest.empty();) {
    size_t n = std::min(slice, rest.size());
    while (n < rest.size() && (static_cast<unsigned char>(rest[n]) & 0xC0) == 0x80) ++n;
    const std::string_view piece = rest.substr(0, n);
    const std::string escaped =
        writeInRoom(echo::echoBodyRoom(n), [&](base::Cursor& c) { echo::writeEchoBody(c, piece); });
    EXPECT_EQ(escaped.size(), echo::echoBodyLength(piece));
    out += escaped;
    rest.remove_prefix(n);
  }
  return out +
         writeInRoom(echo::echoTrailingRoom(r), [&](base::Cursor& c) { echo::writeEchoTrailing(c, r); });
}

struct Case {
  const char* name;
  echo::EchoResponse record;
  std::string want;
};

TEST(EchoDocument, Table) {
  const std::vector<Entry> headers{{"Accept", "*/*"}, {"Host", "127.0.0.1"}};
  const std::vector<Entry> repeated{{"A", "1"}, {"A", "2"}, {"A", "3"}, {"B", ""}, {"C", "x"}, {"C", "y"}};
  const std::vector<Entry> query{{"", "no name"}, {"q", "a b"}};
  // Every byte of these becomes six.
  const std::string controls(40, '\x01');
  std::string sixes;
  for (size_t i = 0; i < controls.size(); ++i) sixes += R"(\u0001)";
  const std::vector<Entry> escaped{{controls, "\"\\"}, {"<&>", controls}};
  const Case cases[] = {
      {"a small GET",
       {.Timestamp = 1765792800123,
        .Method = "GET",
        .URL = "/echo?x=1",
        .Path = "/echo",
        .Headers = headers,
        .Query = {},
        .Body = {},
        .ClientIP = "127.0.0.1"},
       R"({"timestamp":1765792800123,"method":"GET","url":"/echo?x=1","path":"/echo",)"
       R"("headers":{"Accept":"*/*","Host":"127.0.0.1"},"query":{},"clientIp":"127.0.0.1"})"
       "\n"},
      {"repeated names join their values in order",
       {.Timestamp = 0,
        .Method = "POST",
        .URL = {},
        .Path = {},
        .Headers = repeated,
        .Query = query,
        .Body = "hi",
        .ClientIP = {}},
       R"({"timestamp":0,"method":"POST","url":"","path":"","headers":{"A":"1, 2, 3","B":"","C":"x, y"},)"
       R"("query":{"":"no name","q":"a b"},"body":"hi","clientIp":""})"
       "\n"},
      {"the widest timestamp, and strings at their largest",
       {.Timestamp = std::numeric_limits<int64_t>::min(),
        .Method = controls,
        .URL = "<>&",
        .Path = "\xE2\x80\xA8",
        .Headers = escaped,
        .Query = {},
        .Body = std::string_view("\0\x7f\xff", 3),
        .ClientIP = controls},
       std::string(R"({"timestamp":-9223372036854775808,"method":")") + sixes +
           R"(","url":"\u003c\u003e\u0026","path":"\u2028","headers":{")" + sixes +
           R"(":"\"\\","\u003c\u0026\u003e":")" + sixes + R"("},"query":{},"body":"\u0000)" + "\x7f" +
           R"(\ufffd","clientIp":")" + sixes + "\"}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(document(c.record), c.want) << c.name;
}

// The sliced echo writes the leading part, the body escaped slice by slice
// and the trailing part apart: together they are the whole document.
TEST(EchoDocument, PartsMakeTheWhole) {
  const std::vector<Entry> headers{{"Content-Type", "text/plain"}, {"X", "\x1f<"}};
  std::string body;
  for (int i = 0; i < 300; ++i) body += "line \"" + std::to_string(i) + "\" \xC3\xA9\t\n";
  const echo::EchoResponse r{.Timestamp = 42,
                             .Method = "PUT",
                             .URL = "/echo/a%20b?k=v",
                             .Path = "/echo/a b",
                             .Headers = headers,
                             .Query = headers,
                             .Body = body,
                             .ClientIP = "127.0.0.1"};
  const std::string whole = document(r);
  EXPECT_NE(whole.find(R"("body":"line \"0\" )"
                       "\xC3\xA9"
                       R"(\t\nline \"1\")"),
            std::string::npos)
      << whole;
  for (size_t slice : {body.size(), size_t{1000}, size_t{63}, size_t{1}})
    EXPECT_EQ(inParts(r, slice), whole) << slice;
}

}  // namespace
