// Heads of random parts, each written into exactly the room the formatter
// sized for it (its Cursor fails a write past that room, and the formatter
// a head that leaves part of it unwritten, in builds with assertions), and
// checked against a reference formatter made of string concatenation.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/field_block.hpp"
#include "protocol/head_format.hpp"
#include "protocol/status.hpp"

namespace {

using http::ConnectionLine;
using http::Framing;
using Field = http::Header::Field;

// ---- The reference: the head as RFC 9112 lays it out, one string at a time ----

bool isTchar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isTokenName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), isTchar);
}

// A handler's value with the whitespace at its ends cut, and each line end
// inside turned into a space.
std::string cleaned(std::string_view value) {
  constexpr std::string_view kWhitespace(" \t\r\n");
  const size_t first = value.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return "";
  std::string s(value.substr(first, value.find_last_not_of(kWhitespace) - first + 1));
  std::replace(s.begin(), s.end(), '\r', ' ');
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

std::string reference(const http::HeadParts& h) {
  const std::string code = std::to_string(h.status);
  const std::string_view phrase = http::reasonPhrase(h.status);
  std::string head = (h.http11 ? "HTTP/1.1 " : "HTTP/1.0 ") + code + " " +
                     (phrase.empty() ? "status code " + code : std::string(phrase)) + "\r\n";

  const bool dropConnection = h.connection == ConnectionLine::Close || h.connection == ConnectionLine::Omit;
  struct Line {
    std::string name;
    std::string text;
  };
  std::vector<Line> lines;
  std::vector<std::string> sentNames;
  for (const Field& f : h.fields) {
    const std::string name(f.name);
    if (!f.literal && !isTokenName(name)) continue;
    if (dropConnection && name == "Connection") continue;
    if (h.dropHandlerFraming && (name == "Content-Length" || name == "Transfer-Encoding")) continue;
    sentNames.push_back(name);
    lines.push_back({name, name + ": " + (f.literal ? std::string(f.value) : cleaned(f.value)) + "\r\n"});
  }
  if (h.block) {
    for (const Field& f : h.block->fields()) {
      const std::string name(f.name);
      if (std::find(sentNames.begin(), sentNames.end(), name) == sentNames.end())
        lines.push_back({name, name + ": " + std::string(f.value) + "\r\n"});
    }
  }
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.name < b.name; });
  for (const Line& l : lines) head += l.text;

  if (std::find(sentNames.begin(), sentNames.end(), "Date") == sentNames.end())
    head += "Date: " + std::string(h.date) + "\r\n";
  if (h.framing == Framing::ContentLength)
    head += "Content-Length: " + std::to_string(h.contentLength) + "\r\n";
  if (h.connection == ConnectionLine::Close) head += "Connection: close\r\n";
  if (h.connection == ConnectionLine::KeepAlive) head += "Connection: keep-alive\r\n";
  if (h.framing == Framing::Chunked) head += "Transfer-Encoding: chunked\r\n";
  return head + "\r\n";
}

// ---- Random heads ----

// Blocks whose names fall before, between and on the random heads' names.
const http::FieldBlock kBlocks[] = {
    http::FieldBlock{{"Access-Control-Allow-Headers", "*"},
                     {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, PATCH, OPTIONS, HEAD"},
                     {"Access-Control-Allow-Origin", "*"},
                     {"Access-Control-Allow-Private-Network", "true"},
                     {"Access-Control-Expose-Headers", "*"}},
    http::FieldBlock{
        {"B", "b"}, {"X-A", "from the block"}, {"Vary", "Origin"}, {"Zz", ""}, {"Cache-Control", "no-store"}},
    http::FieldBlock{{"A", "first"}},
};

class RandomHeads {
 public:
  explicit RandomHeads(uint32_t seed) : rng_(seed) {}

  // New random parts with the given status; what they view stays until the
  // next call.
  http::HeadParts next(int status) {
    const size_t count = chance(10) ? below(70) : below(9);
    names_.clear();
    values_.clear();
    literal_.clear();
    for (size_t i = 0; i < count; ++i) {
      const bool literal = chance(4);
      names_.push_back(literal ? tokenName() : anyName());
      values_.push_back(literal ? cleanValue() : anyValue());
      literal_.push_back(literal);
    }
    fields_.clear();
    for (size_t i = 0; i < count; ++i) fields_.push_back({names_[i], values_[i], literal_[i]});
    std::stable_sort(fields_.begin(), fields_.end(),
                     [](const Field& a, const Field& b) { return a.name < b.name; });

    date_ = chance(8) ? std::string(below(40), 'd') : "Tue, 15 Dec 2026 10:00:00 GMT";
    return {
        .http11 = !chance(4),
        .status = status,
        .fields = fields_,
        .block = chance(3) ? nullptr : &kBlocks[below(std::size(kBlocks))],
        .dropHandlerFraming = chance(4),
        .framing = static_cast<Framing>(below(5)),
        .contentLength = contentLength(),
        .connection = static_cast<ConnectionLine>(below(4)),
        .date = date_,
    };
  }

  // The same fields with one other part of the leading lines changed.
  http::HeadParts varied(http::HeadParts head) {
    switch (below(5)) {
      case 0:
        head.http11 = !head.http11;
        break;
      case 1:
        head.status = head.status == 200 ? 204 : 200;
        break;
      case 2:
        head.block = head.block == &kBlocks[0] ? &kBlocks[1] : head.block ? nullptr : &kBlocks[0];
        break;
      case 3:
        head.dropHandlerFraming = !head.dropHandlerFraming;
        break;
      default:
        head.connection =
            head.connection == ConnectionLine::AsHandler ? ConnectionLine::Close : ConnectionLine::AsHandler;
        break;
    }
    return head;
  }

  // One byte of a value changed in place: the same size at the same
  // address, as a handler's reused buffer would hold it. False when every
  // value is empty.
  bool changeAValue() {
    for (std::string& v : values_) {
      if (v.empty()) continue;
      char& c = v[below(v.size())];
      c = c == 'q' ? 'Q' : 'q';
      return true;
    }
    return false;
  }

  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(size_t oneIn) { return below(oneIn) == 0; }

 private:
  // Names the server treats apart, names of the blocks, others.
  std::string tokenName() {
    static constexpr std::string_view kKnown[] = {
        "Date",
        "Connection",
        "Content-Length",
        "Transfer-Encoding",
        "Content-Type",
        "X-A",
        "B",
        "Vary",
        "Zz",
        "Access-Control-Allow-Origin",
        "Cache-Control",
        "A",
        "X-Request-Id",
        "Location",
        "Set-Cookie",
    };
    if (!chance(3)) return std::string(kKnown[below(std::size(kKnown))]);
    static constexpr std::string_view kTchars =
        "!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string name;
    for (size_t n = 1 + below(20); n > 0; --n) name += kTchars[below(kTchars.size())];
    return name;
  }

  // A handler's name from set(): sometimes empty or holding a byte no token has.
  std::string anyName() {
    if (chance(12)) return "";
    std::string name = tokenName();
    if (chance(6)) {
      static constexpr char kBad[] = {' ', ':', '\0', '\x7f', '\x80', '\xff',
                                      '(', '"', '\r', '\n',   '\t',   '@'};
      name.insert(below(name.size() + 1), 1, kBad[below(std::size(kBad))]);
    }
    return name;
  }

  size_t valueSize() {
    if (chance(5)) return 0;
    if (chance(10)) return 100 + below(1400);
    return 1 + below(30);
  }

  // A handler's value from set(): whitespace at the ends, line ends and NUL
  // bytes anywhere.
  std::string anyValue() {
    static constexpr char kBytes[] = {' ', '\t', '\r', '\n', '\0', '\x7f', '\xff', ',', 'a', 'b', 'z', '7'};
    std::string v;
    for (size_t n = valueSize(); n > 0; --n) v += kBytes[below(std::size(kBytes))];
    return v;
  }

  // A value from setLiteral(): no line ends, nothing to trim.
  std::string cleanValue() {
    std::string v;
    for (size_t n = valueSize(); n > 0; --n) v += "abc ,;/=\t"[below(9)];
    const size_t first = v.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return v.substr(first, v.find_last_not_of(" \t") - first + 1);
  }

  uint64_t contentLength() {
    if (chance(10)) return UINT64_MAX;
    uint64_t n = 0;
    for (size_t digits = below(20); digits > 0; --digits) n = n * 10 + below(10);
    return n;
  }

  std::mt19937 rng_;
  std::vector<std::string> names_;
  std::vector<std::string> values_;
  std::vector<bool> literal_;
  std::vector<Field> fields_;
  std::string date_;
};

std::string formatted(http::HeadFormatter& formatter, const http::HeadParts& head) {
  std::string out;
  formatter.format(head, out);
  return out;
}

// The head with nothing kept from another: through a new formatter.
std::string fromItsParts(const http::HeadParts& head) {
  http::HeadFormatter fresh;
  return formatted(fresh, head);
}

// Every head through a new formatter, through one whose memo holds the
// heads before it (twice: made, then reused), and through the thread's;
// then through the memo once more with one part changed, and after one of
// its values changed in place.
void checkHead(RandomHeads& heads, http::HeadFormatter& memo, const http::HeadParts& head) {
  const std::string want = reference(head);
  EXPECT_EQ(fromItsParts(head), want);
  EXPECT_EQ(formatted(memo, head), want);
  EXPECT_EQ(formatted(memo, head), want);
  std::string out;
  http::formatHead(head, out);
  EXPECT_EQ(out, want);
  const http::HeadParts other = heads.varied(head);
  EXPECT_EQ(formatted(memo, other), reference(other));
  if (heads.changeAValue()) {
    const std::string changed = reference(head);
    EXPECT_EQ(formatted(memo, head), changed);
    EXPECT_EQ(fromItsParts(head), changed);
  }
}

TEST(HeadFormatRoom, EveryStatusCode) {
  RandomHeads heads(1);
  http::HeadFormatter memo;
  std::vector<int> statuses;
  for (int status = 0; status <= 1000; ++status) statuses.push_back(status);
  statuses.insert(statuses.end(), {99999, INT_MAX});
  for (int status : statuses) {
    const http::HeadParts head = heads.next(status);
    SCOPED_TRACE(testing::Message() << "status " << status);
    checkHead(heads, memo, head);
    if (HasFailure()) return;
  }
}

TEST(HeadFormatRoom, RandomHeads) {
  std::vector<int> named;
  for (int status = 100; status < 600; ++status)
    if (!http::reasonPhrase(status).empty()) named.push_back(status);
  for (uint32_t seed = 2; seed < 6; ++seed) {
    RandomHeads heads(seed);
    http::HeadFormatter memo;
    for (int i = 0; i < 1000; ++i) {
      const int status =
          heads.chance(8) ? 100 + static_cast<int>(heads.below(500)) : named[heads.below(named.size())];
      const http::HeadParts head = heads.next(status);
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", head " << i);
      checkHead(heads, memo, head);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
