// Query parsing: segments, "+" and escapes decoded, bad segments skipped.
#include "protocol/query.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "protocol/target.hpp"

namespace http {
namespace {

constexpr size_t kMaxQuerySegments = 10000;

// The bytes that end, split or skip a query segment, or that decode to
// something else.
constexpr std::array<bool, 256> makeQueryMarks() {
  std::array<bool, 256> t{};
  for (char c : std::string_view("&;=+%")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr auto kQueryMark = makeQueryMarks();

}  // namespace

void parseQuery(std::string_view raw, std::vector<QueryParam>& out, std::string& storage) {
  // Old views point into `storage`, so they go with it.
  out.clear();
  storage.clear();
  // A query shorter than the limit cannot have too many segments.
  if (raw.size() >= kMaxQuerySegments &&
      static_cast<size_t>(std::count(raw.begin(), raw.end(), '&')) + 1 > kMaxQuerySegments)
    return;

  // Decoding never lengthens text, so the decoded bytes fit in raw.size()
  // and the views taken below stay valid while the rest is decoded.
  storage.resize(raw.size());
  char* const base = storage.data();
  size_t used = 0;
  size_t i = 0;
  const size_t n = raw.size();
  // Each round decodes one segment straight into `storage`, and takes it
  // back when the segment is skipped.
  for (;;) {
    const size_t segment = i;
    const size_t nameStart = used;
    size_t valueStart = std::string_view::npos;
    bool skip = false;
    for (; i < n; ++i) {
      const char c = raw[i];
      if (!kQueryMark[static_cast<unsigned char>(c)]) {
        base[used++] = c;
        continue;
      }
      if (c == '&') break;
      if (c == '+') {
        base[used++] = ' ';
      } else if (c == '=') {
        if (valueStart == std::string_view::npos)
          valueStart = used;
        else
          base[used++] = c;
      } else if (c == ';') {
        skip = true;
      } else {  // "%"
        const int b = escapedByte(raw, i);
        if (b < 0) {
          skip = true;
        } else {
          base[used++] = static_cast<char>(b);
          i += 2;
        }
      }
    }
    if (skip || i == segment) {
      used = nameStart;
    } else {
      if (valueStart == std::string_view::npos) valueStart = used;
      out.push_back({std::string_view(base + nameStart, valueStart - nameStart),
                     std::string_view(base + valueStart, used - valueStart)});
    }
    if (i >= n) break;
    ++i;
  }
  storage.resize(used);
}

}  // namespace http
