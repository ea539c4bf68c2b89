// Character-class checks and case rules for HTTP tokens and field values.
#include "protocol/token.hpp"

#include <array>

#include "protocol/head_scan.hpp"

namespace http {
namespace {

constexpr std::array<bool, 256> makeHostHeaderTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  // Plain char may be signed, so the cast keeps the index within 0 to 255. Entries not set here
  // stay false, bytes above 127 among them.
  for (char c : std::string_view("!$%&'()*+,-.:;=[]_~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr auto kHostHeader = makeHostHeaderTable();

// Only ASCII letters change, whatever the locale: "A" (65) becomes "a" (97), and other bytes come
// back as they are.
constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Row 1 upper-cases letters, row 0 lower-cases them; one lookup per byte.
constexpr std::array<std::array<char, 256>, 2> makeCaseTables() {
  std::array<std::array<char, 256>, 2> t{};
  for (int c = 0; c < 256; ++c) {
    t[0][c] = lower(static_cast<char>(c));
    t[1][c] = upper(static_cast<char>(c));
  }
  return t;
}
constexpr auto kCase = makeCaseTables();

}  // namespace

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

// Passing n as the room as well promises no readable bytes beyond the name.
void canonicalizeHeaderName(char* p, size_t n) { canonicalizeHeaderName(p, n, n); }

void canonicalizeHeaderName(char* p, size_t n, size_t room) {
  size_t i = scan::canonicalizeBlocks<base::simd::Native>(p, n, room);
  // The loop resumes where the block pass stopped, so the state is recovered from the byte before.
  // Changing case leaves "-" as it is, so this works on bytes already rewritten.
  bool up = i == 0 || p[i - 1] == '-';
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    // The flag picks the table's row: in "x-id", "x" and "i" meet it true and "d" meets it false,
    // giving "X-Id".
    p[i] = kCase[up][c];
    up = c == '-';
  }
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  // Equal sizes also keep b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool hasToken(std::string_view value, std::string_view token) {
  auto isSep = [](char c) { return c == ',' || c == ' ' || c == '\t'; };
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && isSep(value[i])) ++i;
    size_t start = i;
    while (i < value.size() && !isSep(value[i])) ++i;
    // After trailing separators the run is empty, and the i > start test stops it from matching an
    // empty token. In "close, Upgrade" the runs compared are 0 to 5 and 7 to 14.
    if (i > start && equalFoldAscii(value.substr(start, i - start), token)) return true;
  }
  return false;
}

// An empty value passes, unlike in isToken().
bool isValidFieldValue(std::string_view value) {
  for (unsigned char c : value)
    if (!isFieldValueChar(c)) return false;
  return true;
}

bool isValidHostHeader(std::string_view value) {
  for (unsigned char c : value)
    if (!kHostHeader[c]) return false;
  return true;
}

}  // namespace http
