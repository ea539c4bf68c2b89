// Fuzzes http::parseQuery against its rules: views stay inside `storage`, at
// most one pair per "&"-separated segment, segments holding ";" dropped,
// repeatable results, and nothing at all beyond 10,000 segments. The pairs
// are also compared with a plain re-implementation of the rules.
//
// Input: byte 0 is a mode. When it is 0xFF, the rest is repeated (count from
// bytes 1-2, up to 32 KiB) to reach the segment limit; otherwise
// the rest is the query as it stands. Long inputs are kept rare so the
// fuzzer spends its time on the rules rather than on copying.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "protocol/query.hpp"

namespace {

constexpr size_t kMaxSegments = 10000;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool formDecode(std::string_view in, std::string& out) {
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out.push_back(' ');
    } else if (in[i] == '%') {
      if (in.size() - i < 3 || hexDigit(in[i + 1]) < 0 || hexDigit(in[i + 2]) < 0) return false;
      out.push_back(static_cast<char>(hexDigit(in[i + 1]) * 16 + hexDigit(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return true;
}

// The pairs the rules give, decoded into one buffer; views into `buf`.
struct Expected {
  std::string buf;
  std::vector<std::pair<size_t, size_t>> names, values;  // offset, length

  bool matches(const std::vector<http::QueryParam>& got) const {
    if (got.size() != names.size()) return false;
    const std::string_view b(buf);
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i].name != b.substr(names[i].first, names[i].second)) return false;
      if (got[i].value != b.substr(values[i].first, values[i].second)) return false;
    }
    return true;
  }
};

Expected reference(std::string_view raw) {
  Expected e;
  if (static_cast<size_t>(std::count(raw.begin(), raw.end(), '&')) + 1 > kMaxSegments) return e;
  size_t start = 0;
  for (;;) {
    const size_t amp = raw.find('&', start);
    const std::string_view seg = raw.substr(start, amp - start);
    if (!seg.empty() && seg.find(';') == std::string_view::npos) {
      const size_t eq = seg.find('=');
      const size_t n0 = e.buf.size();
      const bool nameOk = formDecode(seg.substr(0, eq), e.buf);
      const size_t v0 = e.buf.size();
      if (nameOk && (eq == std::string_view::npos || formDecode(seg.substr(eq + 1), e.buf))) {
        e.names.emplace_back(n0, v0 - n0);
        e.values.emplace_back(v0, e.buf.size() - v0);
      } else {
        e.buf.resize(n0);
      }
    }
    if (amp == std::string_view::npos) return e;
    start = amp + 1;
  }
}

bool inside(std::string_view v, const std::string& storage) {
  const char* b = storage.data();
  const char* e = b + storage.size();
  return v.data() >= b && v.data() <= e && v.size() <= static_cast<size_t>(e - v.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string raw;
  if (data[0] == 0xFF) {
    if (size < 3) return 0;
    const std::string_view unit(reinterpret_cast<const char*>(data + 3), size - 3);
    if (unit.empty()) return 0;
    const size_t times = (static_cast<size_t>(data[1]) << 8 | data[2]) % 12000 + 1;
    for (size_t i = 0; i < times && raw.size() + unit.size() <= (1u << 15); ++i) raw.append(unit);
  } else {
    raw.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  }

  // Stale contents must not leak into the result.
  std::vector<http::QueryParam> out{{"stale", "stale"}};
  std::string storage = "stale storage";
  http::parseQuery(raw, out, storage);

  const size_t amps = static_cast<size_t>(std::count(raw.begin(), raw.end(), '&'));
  FUZZ_CHECK(out.size() <= amps + 1, "more pairs than &-separated segments");
  if (amps + 1 > kMaxSegments) FUZZ_CHECK(out.empty(), "pairs returned beyond the segment limit");
  for (const auto& q : out) {
    FUZZ_CHECK(inside(q.name, storage), "name view outside storage");
    FUZZ_CHECK(inside(q.value, storage), "value view outside storage");
  }
  // reference() drops every segment holding ";", so a match also shows no
  // pair came from one.
  const Expected expected = reference(raw);
  FUZZ_CHECK(expected.matches(out), "pairs differ from the query rules");

  // Again, reusing the same vector and storage, and with fresh ones.
  http::parseQuery(raw, out, storage);
  FUZZ_CHECK(expected.matches(out), "second call on reused storage gives other pairs");
  for (const auto& q : out)
    FUZZ_CHECK(inside(q.name, storage) && inside(q.value, storage), "view outside storage");
  std::vector<http::QueryParam> out2;
  std::string storage2;
  http::parseQuery(raw, out2, storage2);
  FUZZ_CHECK(expected.matches(out2), "second call on fresh storage gives other pairs");
  return 0;
}
