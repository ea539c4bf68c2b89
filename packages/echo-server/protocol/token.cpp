// Character-class checks and case rules for HTTP tokens and field values.
#include "protocol/token.hpp"

#include <array>

namespace http {
namespace {

constexpr std::array<bool, 256> makeHostHeaderTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!$%&'()*+,-.:;=[]_~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr auto kHostHeader = makeHostHeaderTable();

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

void canonicalizeHeaderName(char* p, size_t n) { canonicalizeHeaderName(p, n, n); }

void canonicalizeHeaderName(char* p, size_t n, [[maybe_unused]] size_t room) {
  size_t i = 0;
#ifdef __SSE2__
  // Letters after a dash, or first, upper-cased and all others lower-cased
  // by setting or clearing their 0x20 bit. Bytes past the name are put back
  // as they were.
  const __m128i caseBit = _mm_set1_epi8(0x20);
  __m128i startsNext = _mm_setr_epi8(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  for (; i < n && i + 16 <= room; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i letter = asciiLetters(x);
    const __m128i dash = _mm_cmpeq_epi8(x, _mm_set1_epi8('-'));
    const __m128i starts = _mm_or_si128(_mm_slli_si128(dash, 1), startsNext);
    const __m128i lowered = _mm_or_si128(x, _mm_and_si128(letter, caseBit));
    __m128i out = _mm_andnot_si128(_mm_and_si128(_mm_and_si128(starts, letter), caseBit), lowered);
    if (n - i < 16) {
      const __m128i inName =
          _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(n - i)),
                         _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
      out = _mm_or_si128(_mm_and_si128(inName, out), _mm_andnot_si128(inName, x));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), out);
    startsNext = _mm_srli_si128(dash, 15);
  }
#endif
  bool up = i == 0 || p[i - 1] == '-';
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    p[i] = kCase[up][c];
    up = c == '-';
  }
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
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
    if (i > start && equalFoldAscii(value.substr(start, i - start), token)) return true;
  }
  return false;
}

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
