// Unit tests of the JSON string escaper, json::writeEscaped / json::escapedLength.
//
// 1. A table of inputs and their exact expected outputs, through the entry
//    points and through every implementation this processor runs.
// 2. Exhaustive and randomised comparisons against a simple byte-at-a-time
//    reference encoder written here independently of the fast implementation
//    (it decodes code points numerically instead of using the lead-byte
//    ranges of Unicode table 3-7). These exercise the 8-, 16- and 32-byte
//    block boundaries of the fast path. Inputs are copied into heap buffers
//    that end exactly where the input ends, so AddressSanitizer reports any
//    read past the end of the input.
// 3. The same inputs through every implementation this processor runs
//    (portable, and SSE2 and AVX2, or NEON), through the length function,
//    and cut in two at every byte that is not a continuation byte.
// 4. Every length up to 300, random and adversarial, through every
//    implementation into heap blocks of exactly the room promised.
// Everything is written into a buffer of exactly the room the writer is
// promised.

#include "json/escape.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_view_literals;

// Writes through `write` into a heap buffer of exactly the room it may use,
// so AddressSanitizer reports a write past it.
template <class Write>
std::string writeInRoom(Write write, std::string_view s) {
  const std::size_t room = json::escapedRoom(s.size());
  const std::unique_ptr<char[]> buf(new char[room]);
  const char* end = write(buf.get(), s);
  if (end < buf.get() || end > buf.get() + room) {
    ADD_FAILURE() << "end outside the room for " << ::testing::PrintToString(std::string(s));
    return {};
  }
  return std::string(buf.get(), static_cast<std::size_t>(end - buf.get()));
}

std::string escape(std::string_view s) { return writeInRoom(json::writeEscaped, s); }

// A copy of `s` in a heap buffer whose last byte is the last byte of `s`,
// with `s` starting `offset` bytes into the buffer (to vary alignment).
class ExactCopy {
 public:
  explicit ExactCopy(std::string_view s, std::size_t offset = 0) {
    if (offset + s.size() == 0) return;
    buf_.reset(new char[offset + s.size()]);
    for (std::size_t i = 0; i < offset; ++i) buf_[i] = 'x';
    for (std::size_t i = 0; i < s.size(); ++i) buf_[offset + i] = s[i];
    view_ = std::string_view(buf_.get() + offset, s.size());
  }
  std::string_view view() const { return view_; }

 private:
  std::unique_ptr<char[]> buf_;
  std::string_view view_;
};

// Escapes `s` read from an ExactCopy.
std::string escapeExact(std::string_view s, std::size_t offset = 0) {
  return escape(ExactCopy(s, offset).view());
}

// Byte-at-a-time reference encoder following the rules literally.
std::string reference(std::string_view s) {
  std::string r;
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          r += "\\\"";
          break;
        case '\\':
          r += "\\\\";
          break;
        case 0x08:
          r += "\\b";
          break;
        case 0x09:
          r += "\\t";
          break;
        case 0x0A:
          r += "\\n";
          break;
        case 0x0C:
          r += "\\f";
          break;
        case 0x0D:
          r += "\\r";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            r += buf;
          } else {
            r += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    }
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const unsigned b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) {
      r += "\\ufffd";
      ++i;  // resume at the next byte
    } else {
      if (cp == 0x2028) {
        r += "\\u2028";
      } else if (cp == 0x2029) {
        r += "\\u2029";
      } else {
        r.append(s.substr(i, len));
      }
      i += len;
    }
  }
  return r;
}

// ---- table ------------------------------------------------------------------

struct Case {
  const char* name;
  std::string_view in;
  std::string_view want;
};

const Case kCases[] = {
    // ASCII
    {"Empty", ""sv, ""sv},
    {"PlainAscii", "Hello, World!"sv, "Hello, World!"sv},
    {"AllPlainPrintable",
     " !#$%'()*+,-./0123456789:;=?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`"
     "abcdefghijklmnopqrstuvwxyz{|}~"sv,
     " !#$%'()*+,-./0123456789:;=?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`"
     "abcdefghijklmnopqrstuvwxyz{|}~"sv},
    {"Quote", "\""sv, R"(\")"sv},
    {"Backslash", "\\"sv, R"(\\)"sv},
    {"QuoteAndBackslash", "a\"b\\c"sv, R"(a\"b\\c)"sv},
    {"Slash", "a/b"sv, "a/b"sv},
    {"Backspace", "\b"sv, R"(\b)"sv},
    {"Tab", "\t"sv, R"(\t)"sv},
    {"Newline", "\n"sv, R"(\n)"sv},
    {"FormFeed", "\f"sv, R"(\f)"sv},
    {"CarriageReturn", "\r"sv, R"(\r)"sv},
    {"CrLf", "a\r\nb"sv, R"(a\r\nb)"sv},
    {"Nul", "\x00"sv, R"(\u0000)"sv},
    {"NulInside",
     "a\x00"
     "b"sv,
     R"(a\u0000b)"sv},
    {"Byte01", "\x01"sv, R"(\u0001)"sv},
    {"VerticalTab", "\x0B"sv, R"(\u000b)"sv},
    {"Byte0E", "\x0E"sv, R"(\u000e)"sv},
    {"Escape1B", "\x1B"sv, R"(\u001b)"sv},
    {"Byte1F", "\x1F"sv, R"(\u001f)"sv},
    {"Space", " "sv, " "sv},
    {"Del7F", "\x7F"sv, "\x7F"sv},
    {"Html", "<a&b>"sv, R"(\u003ca\u0026b\u003e)"sv},
    {"ScriptTag", "</script>"sv, R"(\u003c/script\u003e)"sv},
    // Valid UTF-8, copied unchanged
    {"TwoByte_e_acute", "\xC3\xA9"sv, "\xC3\xA9"sv},
    {"ThreeByte_euro", "\xE2\x82\xAC"sv, "\xE2\x82\xAC"sv},
    {"FourByte_grinning", "\xF0\x9F\x98\x80"sv, "\xF0\x9F\x98\x80"sv},
    {"MixedText",
     "caf\xC3\xA9 \xE2\x82\xAC"
     "5 \xF0\x9F\x98\x80!"sv,
     "caf\xC3\xA9 \xE2\x82\xAC"
     "5 \xF0\x9F\x98\x80!"sv},
    {"U0080", "\xC2\x80"sv, "\xC2\x80"sv},
    {"U07FF", "\xDF\xBF"sv, "\xDF\xBF"sv},
    {"U0800", "\xE0\xA0\x80"sv, "\xE0\xA0\x80"sv},
    {"UD7FF", "\xED\x9F\xBF"sv, "\xED\x9F\xBF"sv},
    {"UE000", "\xEE\x80\x80"sv, "\xEE\x80\x80"sv},
    {"ReplacementCharUnchanged", "\xEF\xBF\xBD"sv, "\xEF\xBF\xBD"sv},
    {"UFFFE", "\xEF\xBF\xBE"sv, "\xEF\xBF\xBE"sv},
    {"UFFFF", "\xEF\xBF\xBF"sv, "\xEF\xBF\xBF"sv},
    {"U10000", "\xF0\x90\x80\x80"sv, "\xF0\x90\x80\x80"sv},
    {"U10FFFF", "\xF4\x8F\xBF\xBF"sv, "\xF4\x8F\xBF\xBF"sv},
    // Line and paragraph separators
    {"U2028", "\xE2\x80\xA8"sv, R"(\u2028)"sv},
    {"U2029", "\xE2\x80\xA9"sv, R"(\u2029)"sv},
    {"U2028InText",
     "a\xE2\x80\xA8"
     "b\xE2\x80\xA9"
     "c"sv,
     R"(a\u2028b\u2029c)"sv},
    {"U2027Unchanged", "\xE2\x80\xA7"sv, "\xE2\x80\xA7"sv},
    {"U202AUnchanged", "\xE2\x80\xAA"sv, "\xE2\x80\xAA"sv},
    // Invalid UTF-8: one \ufffd per byte that does not begin a valid sequence
    {"ByteFF", "\xFF"sv, R"(\ufffd)"sv},
    {"ByteFE", "\xFE"sv, R"(\ufffd)"sv},
    {"LoneContinuation80", "\x80"sv, R"(\ufffd)"sv},
    {"LoneContinuationBF", "\xBF"sv, R"(\ufffd)"sv},
    {"ContinuationRun", "\x80\x80\x80"sv, R"(\ufffd\ufffd\ufffd)"sv},
    {"ContinuationAfterValid", "\xC3\xA9\xA9"sv, "\xC3\xA9\\ufffd"sv},
    {"OverlongC080", "\xC0\x80"sv, R"(\ufffd\ufffd)"sv},
    {"OverlongC1BF", "\xC1\xBF"sv, R"(\ufffd\ufffd)"sv},
    {"OverlongE08080", "\xE0\x80\x80"sv, R"(\ufffd\ufffd\ufffd)"sv},
    {"OverlongE09FBF", "\xE0\x9F\xBF"sv, R"(\ufffd\ufffd\ufffd)"sv},
    {"OverlongF0808080", "\xF0\x80\x80\x80"sv, R"(\ufffd\ufffd\ufffd\ufffd)"sv},
    {"OverlongF08FBFBF", "\xF0\x8F\xBF\xBF"sv, R"(\ufffd\ufffd\ufffd\ufffd)"sv},
    {"SurrogateEDA080", "\xED\xA0\x80"sv, R"(\ufffd\ufffd\ufffd)"sv},
    {"SurrogateEDBFBF", "\xED\xBF\xBF"sv, R"(\ufffd\ufffd\ufffd)"sv},
    {"SurrogatePair", "\xED\xA0\xBD\xED\xB8\x80"sv, R"(\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd)"sv},
    {"AboveMaxF4908080", "\xF4\x90\x80\x80"sv, R"(\ufffd\ufffd\ufffd\ufffd)"sv},
    {"LeadF5Sequence", "\xF5\x80\x80\x80"sv, R"(\ufffd\ufffd\ufffd\ufffd)"sv},
    {"LeadsF5toFF", "\xF5\xF6\xF7\xF8\xF9\xFA\xFB\xFC\xFD\xFE\xFF"sv,
     R"(\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd)"sv},
    {"BadSecondByte", "\xC3("sv, R"(\ufffd()"sv},
    {"LeadThenValid", "\xC3\xC3\xA9"sv, "\\ufffd\xC3\xA9"sv},
    {"BadThirdByte", "\xE2\x82\xC3\xA9"sv, "\\ufffd\\ufffd\xC3\xA9"sv},
    // Truncated sequences at the end of the input
    {"TruncatedTwoAtEnd", "a\xC3"sv, R"(a\ufffd)"sv},
    {"TruncatedThreeOfOneAtEnd", "a\xE2"sv, R"(a\ufffd)"sv},
    {"TruncatedThreeAtEnd", "a\xE2\x82"sv, R"(a\ufffd\ufffd)"sv},
    {"TruncatedFourAtEnd", "a\xF0\x9F\x98"sv, R"(a\ufffd\ufffd\ufffd)"sv},
    {"TruncatedFourOfTwoAtEnd", "\xF0\x9F"sv, R"(\ufffd\ufffd)"sv},
    // Truncated sequences before an ASCII byte
    {"TruncatedTwoBeforeAscii",
     "\xC3"
     "a"sv,
     R"(\ufffda)"sv},
    {"TruncatedThreeBeforeAscii",
     "\xE2\x82"
     "a"sv,
     R"(\ufffd\ufffda)"sv},
    {"TruncatedFourBeforeAscii",
     "\xF0\x9F\x98"
     "a"sv,
     R"(\ufffd\ufffd\ufffda)"sv},
    {"TruncatedBeforeEscape", "\xE2<"sv, R"(\ufffd\u003c)"sv},
    {"TruncatedBeforeQuote", "\xE2\x82\""sv, R"(\ufffd\ufffd\")"sv},
    // Long inputs (> 64 bytes): fast path and block boundaries
    {"LongPlain",
     "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
     "0123456789"sv,
     "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
     "0123456789"sv},
    {"LongWithEscapesAtBlockEdges",
     "0123456789abcde\"0123456\n89abcdef0123456789abcde<>123456789abcdef"
     "\xC3\xA9"
     "23456789abcd\xE2\x82\xAC"
     "0123456789abcde\xF0\x9F\x98\x80"
     "3456789"sv,
     R"(0123456789abcde\"0123456\n89abcdef0123456789abcde\u003c\u003e123456789abcdef)"
     "\xC3\xA9"
     "23456789abcd\xE2\x82\xAC"
     "0123456789abcde\xF0\x9F\x98\x80"
     "3456789"sv},
    {"LongWithInvalidAtBlockEdges",
     "0123456789abcde\xFF"
     "0123456789abcdef0123456\xE2\x82"
     "abcdef0123456789abcdef0123456789abcd\xE2\x80\xA8"
     "0123456789\xF0\x9F\x98"sv,
     R"(0123456789abcde\ufffd0123456789abcdef0123456\ufffd\ufffdabcdef)"
     R"(0123456789abcdef0123456789abcd\u20280123456789\ufffd\ufffd\ufffd)"sv},
};

// Names the case in gtest's failure messages instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class JsonEscapeTable : public ::testing::TestWithParam<Case> {};

TEST_P(JsonEscapeTable, ExactOutput) {
  const Case& c = GetParam();
  EXPECT_EQ(escape(c.in), std::string(c.want));
  EXPECT_EQ(escapeExact(c.in), std::string(c.want));
  EXPECT_EQ(escapeExact(c.in, 3), std::string(c.want));
  // The table and the reference encoder must agree.
  EXPECT_EQ(reference(c.in), std::string(c.want));
  for (const json::detail::Escaper& e : json::detail::escapers()) {
    EXPECT_EQ(writeInRoom(e.write, ExactCopy(c.in, 3).view()), std::string(c.want)) << e.name;
  }
}

TEST_P(JsonEscapeTable, LengthIsTheSizeOfTheOutput) {
  const Case& c = GetParam();
  EXPECT_EQ(json::escapedLength(c.in), c.want.size());
  EXPECT_EQ(json::escapedLength(ExactCopy(c.in, 5).view()), c.want.size());
  for (const json::detail::Escaper& e : json::detail::escapers()) {
    EXPECT_EQ(e.length(ExactCopy(c.in, 5).view()), c.want.size()) << e.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonEscapeTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// ---- single bytes ------------------------------------------------------------

TEST(JsonEscape, EverySingleByte) {
  for (int b = 0; b < 256; ++b) {
    const char ch = static_cast<char>(b);
    std::string want;
    switch (b) {
      case '"':
        want = R"(\")";
        break;
      case '\\':
        want = R"(\\)";
        break;
      case 0x08:
        want = R"(\b)";
        break;
      case 0x09:
        want = R"(\t)";
        break;
      case 0x0A:
        want = R"(\n)";
        break;
      case 0x0C:
        want = R"(\f)";
        break;
      case 0x0D:
        want = R"(\r)";
        break;
      default:
        if (b >= 0x80) {
          want = R"(\ufffd)";  // a lone byte >= 0x80 is never valid UTF-8
        } else if (b < 0x20 || b == '<' || b == '>' || b == '&') {
          const char* hex = "0123456789abcdef";
          want = "\\u00";
          want += hex[b >> 4];
          want += hex[b & 15];
        } else {
          want = std::string(1, ch);
        }
    }
    SCOPED_TRACE(b);
    EXPECT_EQ(escapeExact(std::string_view(&ch, 1)), want);
  }
}

// ---- block boundaries ---------------------------------------------------------

std::string run(std::size_t n) { return std::string(n, 'a'); }

// Every byte value at every position of runs of 'a' of every length up to
// 72 (covers positions 0..71, well past 40).
TEST(JsonEscape, EveryByteAtEveryPosition) {
  for (int b = 0; b < 256; ++b) {
    const std::string single = reference(std::string_view(reinterpret_cast<const char*>(&b), 1));
    for (std::size_t len = 1; len <= 72; ++len) {
      for (std::size_t pos = 0; pos < len; ++pos) {
        std::string in = run(len);
        in[pos] = static_cast<char>(b);
        const std::string want = run(pos) + single + run(len - pos - 1);
        const std::string got = escapeExact(in);
        if (got != want) {
          ADD_FAILURE() << "byte 0x" << std::hex << b << std::dec << " at position " << pos << " of " << len
                        << "\n  got:  " << got << "\n  want: " << want;
          return;
        }
      }
    }
  }
}

// Multi-byte sequences (valid, special, invalid, truncated), and pairs of
// ASCII escapes.
const std::string_view kSequences[] = {
    "\xC3\xA9"sv,
    "\xE2\x82\xAC"sv,
    "\xF0\x9F\x98\x80"sv,
    "\xE2\x80\xA8"sv,
    "\xE2\x80\xA9"sv,
    "\xEF\xBF\xBD"sv,
    "\xE2\x82"sv,
    "\xF0\x9F\x98"sv,
    "\xC3"sv,
    "\xED\xA0\x80"sv,
    "\xF4\x90\x80\x80"sv,
    "\xC0\x80"sv,
    "\xE0\x80\x80"sv,
    "\x80\x80"sv,
    "\"\\"sv,
    "<&>"sv,
    "\r\n"sv,
    "\x7F\x1B"sv,
    "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"sv,
};

// Multi-byte sequences (valid, special, invalid, truncated) at every position,
// including ones that straddle 8- and 16-byte blocks, at every alignment.
TEST(JsonEscape, SequencesAtEveryPositionAndAlignment) {
  for (std::string_view seq : kSequences) {
    for (std::size_t len : {40u, 47u, 48u, 64u, 65u, 80u}) {
      for (std::size_t pos = 0; pos <= len; ++pos) {
        // Sequence in the middle of a run, and as the very end of the input
        // (so truncated sequences are cut by the end of the buffer).
        const std::string inputs[] = {
            run(pos) + std::string(seq) + run(len - pos),
            run(pos) + std::string(seq),
        };
        for (const std::string& in : inputs) {
          const std::string want = reference(in);
          for (std::size_t offset = 0; offset < 16; ++offset) {
            const std::string got = escapeExact(in, offset);
            if (got != want) {
              ADD_FAILURE() << "input " << ::testing::PrintToString(in) << " offset " << offset
                            << "\n  got:  " << got << "\n  want: " << want;
              return;
            }
          }
        }
      }
    }
  }
}

// Two special bytes at every pair of positions: checks that runs between
// escapes are flushed correctly, including adjacent escapes.
TEST(JsonEscape, TwoSpecialsAtEveryPairOfPositions) {
  const char specials[] = {'"', '\x01', '<', '\xFF', '\n'};
  for (char x : specials) {
    for (char y : specials) {
      for (std::size_t i = 0; i < 40; ++i) {
        for (std::size_t j = 0; j < 40; ++j) {
          if (i == j) continue;
          std::string in = run(40);
          in[i] = x;
          in[j] = y;
          const std::string want = reference(in);
          const std::string got = escapeExact(in);
          if (got != want) {
            ADD_FAILURE() << "input " << ::testing::PrintToString(in) << "\n  got:  " << got
                          << "\n  want: " << want;
            return;
          }
        }
      }
    }
  }
}

// ---- randomised ---------------------------------------------------------------

// Fragments weighted towards plain text so runs of all lengths occur.
const std::string_view kFragments[] = {
    "a"sv,
    "a"sv,
    "a"sv,
    "a"sv,
    "hello world"sv,
    "0123456789abcdef"sv,
    "\""sv,
    "\\"sv,
    "<"sv,
    ">"sv,
    "&"sv,
    "\n"sv,
    "\x7F"sv,
    "\xC3\xA9"sv,
    "\xE2\x82\xAC"sv,
    "\xF0\x9F\x98\x80"sv,
    "\xE2\x80\xA8"sv,
    "\xE2\x80\xA9"sv,
    "\xEF\xBF\xBD"sv,
    "\xE2\x80"sv,
    "\xF0\x9F"sv,
    "\xED\xA0\x80"sv,
    "\xF4\x90"sv,
    "\x80"sv,
    "\xBF"sv,
};

// Up to 60 fragments, one in eight replaced by a random byte.
std::string randomInput(std::mt19937& rng) {
  std::uniform_int_distribution<int> pickFragment(0, std::size(kFragments) - 1);
  std::uniform_int_distribution<int> pickByte(0, 255);
  std::uniform_int_distribution<int> pickCount(0, 60);
  std::string in;
  const int count = pickCount(rng);
  for (int k = 0; k < count; ++k) {
    if (rng() % 8 == 0) {
      in += static_cast<char>(pickByte(rng));
    } else {
      in += kFragments[pickFragment(rng)];
    }
  }
  return in;
}

TEST(JsonEscape, RandomInputsMatchReference) {
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 20000; ++iter) {
    const std::string in = randomInput(rng);
    const std::string want = reference(in);
    const std::string got = escapeExact(in, iter % 16);
    if (got != want) {
      ADD_FAILURE() << "input " << ::testing::PrintToString(in) << "\n  got:  " << got
                    << "\n  want: " << want;
      return;
    }
  }
}

// ---- large inputs ---------------------------------------------------------------

TEST(JsonEscape, LargePlainInput) {
  std::string in(1 << 20, 'x');
  for (std::size_t i = 0; i < in.size(); i += 1000) in[i] = 'y';
  EXPECT_EQ(escapeExact(in), in);
}

TEST(JsonEscape, LargeInputWhereEveryByteExpandsSixTimes) {
  const std::string in(100000, '\x01');
  std::string want;
  for (std::size_t i = 0; i < in.size(); ++i) want += R"(\u0001)";
  EXPECT_EQ(escapeExact(in), want);
  const std::string invalid(100000, '\xFF');
  std::string wantInvalid;
  for (std::size_t i = 0; i < invalid.size(); ++i) wantInvalid += R"(\ufffd)";
  EXPECT_EQ(escapeExact(invalid), wantInvalid);
}

TEST(JsonEscape, LargeMixedInputMatchesReference) {
  std::string in;
  for (int i = 0; i < 5000; ++i) {
    in += "GET /path?q=";
    in += std::to_string(i);
    in += "&x=<y> \"caf\xC3\xA9\" \xE2\x80\xA8\t\xF0\x9F\x98\x80\xFF\xE2\x82";
  }
  EXPECT_EQ(escapeExact(in), reference(in));
}

// ---- every implementation, the length, pieces ------------------------------------

using json::detail::Escaper;

// Long inputs whose output outgrows the space first made for it, or that
// mix every kind of block.
std::vector<std::string> largeInputs() {
  std::string pretty;
  for (int i = 0; i < 2000; ++i)
    pretty += "{\n\t\"id\": " + std::to_string(i) + ",\n\t\"path\": \"C:\\\\tmp\"\r\n},\b\f";
  std::string mixed;
  for (int i = 0; i < 2000; ++i) {
    mixed += "{\"k\":\"v<";
    mixed += std::to_string(i);
    mixed += ">\\n\"}\xC3\xA9\xE2\x80\xA8\t\xF0\x9F\x98\x80\xFF\xE2\x82 \xE6\x97\xA5\xED\xA0\x80\r\n";
  }
  return {
      std::string(40000, 'x') + std::string(40000, '\x01'),
      std::string(40000, '"') + std::string(40000, 'x'),
      std::string(50000, '\xFF'),
      pretty,
      mixed,
  };
}

// Calls check(input, expected output) on the inputs of the exhaustive and
// randomised tests above and on largeInputs(), until it returns false.
template <class Check>
void forEachSample(Check&& check) {
  for (int b = 0; b < 256; ++b) {
    const std::string single = reference(std::string(1, static_cast<char>(b)));
    for (std::size_t len = 1; len <= 72; ++len) {
      for (std::size_t pos = 0; pos < len; ++pos) {
        std::string in = run(len);
        in[pos] = static_cast<char>(b);
        if (!check(in, run(pos) + single + run(len - pos - 1))) return;
      }
    }
  }
  for (std::string_view seq : kSequences) {
    for (std::size_t len : {40u, 47u, 48u, 64u, 65u, 80u}) {
      for (std::size_t pos = 0; pos <= len; ++pos) {
        for (const std::string& in :
             {run(pos) + std::string(seq) + run(len - pos), run(pos) + std::string(seq)}) {
          if (!check(in, reference(in))) return;
        }
      }
    }
  }
  std::mt19937 rng(54321);
  for (int iter = 0; iter < 5000; ++iter) {
    const std::string in = randomInput(rng);
    if (!check(in, reference(in))) return;
  }
  for (const std::string& in : largeInputs()) {
    if (!check(in, reference(in))) return;
  }
}

TEST(JsonEscapeImplementations, EachMatchesTheReferenceAndItsLengthFunction) {
  for (const Escaper& e : json::detail::escapers()) {
    forEachSample([&](const std::string& in, const std::string& want) {
      const ExactCopy copy(in, in.size() % 16);
      const std::size_t length = e.length(copy.view());
      const std::string written = writeInRoom(e.write, copy.view());
      if (length != want.size() || written != want) {
        ADD_FAILURE() << e.name << ": input " << ::testing::PrintToString(in) << "\n  written: " << written
                      << "\n  want:    " << want << "\n  length " << length << ", want " << want.size();
        return false;
      }
      return true;
    });
  }
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Escaping in pieces, each starting at a byte that is not a continuation
// byte or after three continuation bytes, gives the text of the whole, and
// the lengths add up.
TEST(JsonEscapeImplementations, PiecesGiveTheOutputOfTheWhole) {
  std::vector<std::string> inputs;
  for (const Case& c : kCases) inputs.emplace_back(c.in);
  for (std::string_view seq : kSequences) {
    for (std::size_t len : {40u, 65u}) {
      for (std::size_t pos = 0; pos <= len; ++pos)
        inputs.push_back(run(pos) + std::string(seq) + run(len - pos));
    }
  }
  std::mt19937 rng(777);
  for (int iter = 0; iter < 500; ++iter) inputs.push_back(randomInput(rng));

  for (const Escaper& e : json::detail::escapers()) {
    for (const std::string& in : inputs) {
      const std::string want = reference(in);
      for (std::size_t cut = 1; cut < in.size(); ++cut) {
        const bool afterThree = cut >= 3 && isContinuation(in[cut - 1]) && isContinuation(in[cut - 2]) &&
                                isContinuation(in[cut - 3]);
        if (isContinuation(in[cut]) && !afterThree) continue;
        const ExactCopy head(std::string_view(in).substr(0, cut));
        const ExactCopy tail(std::string_view(in).substr(cut));
        const std::string got = writeInRoom(e.write, head.view()) + writeInRoom(e.write, tail.view());
        const std::size_t length = e.length(head.view()) + e.length(tail.view());
        if (got != want || length != want.size()) {
          ADD_FAILURE() << e.name << ": input " << ::testing::PrintToString(in) << " cut at " << cut
                        << "\n  got:  " << got << "\n  want: " << want << "\n  length " << length;
          return;
        }
      }
    }
  }
}

// pieceEnd() ends a piece at the last cut the rule allows, from `want` back
// to three bytes before it, and never makes it empty.
TEST(JsonEscape, PieceEndIsTheLastAllowedCutNearWant) {
  std::mt19937 rng(778);
  for (int iter = 0; iter < 2000; ++iter) {
    std::string in = randomInput(rng);
    // Runs of continuation bytes, which the cut has to step over.
    for (std::size_t i = 0; i < in.size(); ++i)
      if (rng() % 3 == 0) in[i] = static_cast<char>(0x80 | (rng() & 0x3F));
    const std::size_t want = 4 + rng() % (in.size() + 1);
    const std::size_t end = json::pieceEnd(in, want);
    if (in.size() <= want) {
      EXPECT_EQ(end, in.size());
      continue;
    }
    auto allowed = [&](std::size_t cut) {
      return !isContinuation(in[cut]) || (cut >= 3 && isContinuation(in[cut - 1]) &&
                                          isContinuation(in[cut - 2]) && isContinuation(in[cut - 3]));
    };
    ASSERT_TRUE(end <= want && end + 3 >= want) << ::testing::PrintToString(in) << " want " << want;
    EXPECT_TRUE(end > 0 && allowed(end)) << ::testing::PrintToString(in) << " want " << want;
    for (std::size_t later = end + 1; later <= want; ++later)
      EXPECT_FALSE(allowed(later)) << ::testing::PrintToString(in) << " want " << want << " cut " << later;
  }
}

// ---- exact room: every length up to 300, every implementation ----------------------

// Pieces put at the edges of blocks: ASCII escapes of two and six bytes,
// sequences cut short, U+2028, and valid and invalid sequences of each length.
const std::string_view kAtBlockEdges[] = {
    "\""sv,           "\x1f"sv,     "\xC3"sv,         "\xE2\x82"sv,         "\xF0\x9F\x98"sv,
    "\xE2\x80\xA8"sv, "\xC3\xA9"sv, "\xE2\x82\xAC"sv, "\xF0\x9F\x98\x80"sv, "\xED\xA0\x80"sv,
};

// The bytes the escaper tells apart: plain, escaped, continuation, each kind
// of lead byte, and bytes that lead nothing.
constexpr unsigned char kTellingBytes[] = {'a',  '"',  '\\', '<',  '&',  '\n', 0x01, 0x7F, 0x80, 0xA8, 0xBF,
                                           0xC1, 0xC2, 0xDF, 0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};

// For every length from 0 to 300: random bytes, random picks of the telling
// bytes, bytes that all grow the most (six times) or two times, and runs of
// plain text with a piece ending at the last byte of every 8-byte block
// (so of every 16- and 32-byte block too) or starting there.
std::vector<std::string> exactRoomInputs() {
  std::mt19937 rng(20240613);
  std::uniform_int_distribution<int> anyByte(0, 255);
  std::uniform_int_distribution<std::size_t> anyTelling(0, std::size(kTellingBytes) - 1);
  std::vector<std::string> inputs;
  for (std::size_t n = 0; n <= 300; ++n) {
    std::string random(n, '\0');
    for (char& c : random) c = static_cast<char>(anyByte(rng));
    inputs.push_back(random);
    std::string telling(n, '\0');
    for (char& c : telling) c = static_cast<char>(kTellingBytes[anyTelling(rng)]);
    inputs.push_back(telling);
    inputs.emplace_back(n, '\x01');
    inputs.emplace_back(n, '\xFF');
    inputs.emplace_back(n, '"');
    for (std::string_view piece : kAtBlockEdges) {
      for (const bool endsAtEdge : {true, false}) {
        std::string in = run(n);
        for (std::size_t edge = 8; edge <= n; edge += 8) {
          const std::size_t at = endsAtEdge ? edge - piece.size() : edge - 1;
          if (at + piece.size() <= n) in.replace(at, piece.size(), piece);
        }
        inputs.push_back(in);
      }
    }
  }
  return inputs;
}

// Each implementation, and the entry points with their short path, read the
// input from a heap block of exactly its size and write into one of exactly
// escapedRoom(n) bytes (writeInRoom), so AddressSanitizer reports a read or
// a write past either; the text must be the reference encoder's and its size
// what the length function gives.
TEST(JsonEscapeImplementations, ExactRoomForEveryLengthUpTo300) {
  std::vector<Escaper> all(json::detail::escapers().begin(), json::detail::escapers().end());
  all.push_back({"entry points", json::writeEscaped, json::escapedLength});
  const std::vector<std::string> inputs = exactRoomInputs();
  std::vector<std::string> wants;
  for (const std::string& in : inputs) wants.push_back(reference(in));
  for (const Escaper& e : all) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const ExactCopy copy(inputs[i]);
      const std::string written = writeInRoom(e.write, copy.view());
      const std::size_t length = e.length(copy.view());
      if (written != wants[i] || length != wants[i].size()) {
        ADD_FAILURE() << e.name << ": input " << ::testing::PrintToString(inputs[i])
                      << "\n  written: " << written << "\n  want:    " << wants[i] << "\n  length " << length
                      << ", want " << wants[i].size();
        return;
      }
    }
  }
}

}  // namespace
