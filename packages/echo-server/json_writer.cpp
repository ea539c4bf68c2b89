// JSON string escaping for the echo document.
//
// Encoding rules of appendJsonEscaped, byte for byte:
//  - 0x20..0x7E other than '"', '\\', '<', '>' and '&' are copied unchanged,
//    and so is 0x7F;
//  - '"' is written \" and '\\' is written \\ ;
//  - 0x08 -> \b, 0x09 -> \t, 0x0A -> \n, 0x0C -> \f, 0x0D -> \r;
//  - every other byte below 0x20, and '<', '>', '&' (HTML escaping), is
//    written \u00XX with two lower-case hex digits ("<" -> \u003c,
//    ">" -> \u003e, "&" -> \u0026, 0x1B -> \u001b);
//  - at a byte >= 0x80 one UTF-8 sequence of at most four bytes is decoded
//    (Unicode table 3-7: no overlongs, no surrogates, nothing above
//    U+10FFFF). A valid sequence is copied unchanged, except U+2028 and
//    U+2029, written \u2028 and \u2029. A byte that does not begin a valid
//    sequence is written \ufffd and decoding resumes at the NEXT byte, so
//    E2 82 'a' gives \ufffd\ufffda. A real U+FFFD (EF BF BD) is copied.
//
// Implementation: a scanner finds the next byte that is not plain ASCII
// (16 bytes at a time with SSE2 where available, then 8 at a time with SWAR,
// then a table for the last few bytes). Plain bytes and valid UTF-8 sequences
// are not copied one by one: they extend a pending run that is appended with
// one memcpy when an escape has to be written or at the end of the input.
// Define ECHO_JSON_NO_SIMD to force the portable SWAR path.

#include "json_writer.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(ECHO_JSON_NO_SIMD)
#include <emmintrin.h>
#define ECHO_JSON_SSE2 1
#endif

namespace echo {
namespace {

using Byte = unsigned char;

// What to do with each byte value:
//   0    copy unchanged
//   'u'  write \u00XX
//   '8'  byte >= 0x80: decode UTF-8
//   any other value c: write backslash + c (\b \t \n \f \r \" \\).
constexpr std::array<char, 256> makeActionTable() {
  std::array<char, 256> t{};
  for (std::size_t c = 0; c < 0x20; ++c) t[c] = 'u';
  for (std::size_t c = 0x80; c < 0x100; ++c) t[c] = '8';
  t[0x08] = 'b';
  t[0x09] = 't';
  t[0x0A] = 'n';
  t[0x0C] = 'f';
  t[0x0D] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  t['<'] = 'u';
  t['>'] = 'u';
  t['&'] = 'u';
  return t;
}
constexpr std::array<char, 256> kAction = makeActionTable();

constexpr char kHexLower[] = "0123456789abcdef";

// ---- scanning -------------------------------------------------------------

// SWAR over one 64-bit word: the high bit of each byte of the result is set
// exactly for the bytes that need attention (no false positives, so the
// first flagged byte can be taken from either end, whatever the byte order).
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

inline std::uint64_t swarIsByte(std::uint64_t x, Byte c) {
  const std::uint64_t y = x ^ (kOnes * c);  // byte is 0 where x == c
  // (y & 0x7F) + 0x7F has its high bit set iff the low 7 bits are nonzero;
  // no carry crosses a byte boundary.
  return ~(((y & kLow7) + kLow7) | y) & kHigh;
}

inline std::uint64_t swarSpecial(std::uint64_t x) {
  // Bytes >= 0x80 (high bit set) or < 0x20: (x & 0x7F) + 0x60 reaches 0x80
  // iff the low 7 bits are >= 0x20.
  const std::uint64_t ctrlOrHigh = (x | ~((x & kLow7) + kOnes * 0x60)) & kHigh;
  return ctrlOrHigh | swarIsByte(x, '"') | swarIsByte(x, '\\') | swarIsByte(x, '<') | swarIsByte(x, '>') |
         swarIsByte(x, '&');
}

inline unsigned firstFlaggedByte(std::uint64_t mask) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<unsigned>(std::countr_zero(mask)) / 8;
  } else {
    return static_cast<unsigned>(std::countl_zero(mask)) / 8;
  }
}

// Returns the first byte in [p, end) that is not copied unchanged by the
// plain-ASCII rule (an escape or a byte >= 0x80), or end.
inline const Byte* findSpecial(const Byte* p, const Byte* end) {
#ifdef ECHO_JSON_SSE2
  if (end - p >= 16) {
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i bslash = _mm_set1_epi8('\\');
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i gt = _mm_set1_epi8('>');
    const __m128i amp = _mm_set1_epi8('&');
    do {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // Signed compare: catches 0x00..0x1F and 0x80..0xFF (negative).
      __m128i m = _mm_cmplt_epi8(v, space);
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, quote));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, bslash));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, lt));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, gt));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, amp));
      const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m));
      if (bits != 0) return p + std::countr_zero(bits);
      p += 16;
    } while (end - p >= 16);
  }
#endif
  while (end - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
    const std::uint64_t mask = swarSpecial(x);
    if (mask != 0) return p + firstFlaggedByte(mask);
    p += 8;
  }
  while (p < end && kAction[*p] == 0) ++p;
  return p;
}

// ---- UTF-8 ------------------------------------------------------------------

inline bool isCont(Byte b) { return (b & 0xC0) == 0x80; }

// Length (2..4) of the well-formed UTF-8 sequence starting at p, whose first
// byte is >= 0x80, or 0 if p does not begin one (Unicode table 3-7).
inline std::size_t utf8SequenceLength(const Byte* p, const Byte* end) {
  const Byte c = p[0];
  const std::size_t avail = static_cast<std::size_t>(end - p);
  if (c < 0xC2) return 0;  // continuation byte, or overlong lead C0/C1
  if (c < 0xE0) return (avail >= 2 && isCont(p[1])) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    const Byte lo = (c == 0xE0) ? 0xA0 : 0x80;  // E0: no overlongs
    const Byte hi = (c == 0xED) ? 0x9F : 0xBF;  // ED: no surrogates
    return (p[1] >= lo && p[1] <= hi && isCont(p[2])) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    const Byte lo = (c == 0xF0) ? 0x90 : 0x80;  // F0: no overlongs
    const Byte hi = (c == 0xF4) ? 0x8F : 0xBF;  // F4: nothing above U+10FFFF
    return (p[1] >= lo && p[1] <= hi && isCont(p[2]) && isCont(p[3])) ? 4 : 0;
  }
  return 0;  // F5..FF never begin a sequence
}

// ---- output -----------------------------------------------------------------

inline void appendBytes(std::string& out, const Byte* from, const Byte* to) {
  if (from != to) {
    out.append(reinterpret_cast<const char*>(from), static_cast<std::size_t>(to - from));
  }
}

// Makes room for `extra` more bytes, growing geometrically so that many small
// calls on the same string stay amortised O(1) on every standard library.
inline void reserveExtra(std::string& out, std::size_t extra) {
  const std::size_t need = out.size() + extra;
  const std::size_t cap = out.capacity();
  if (need > cap) out.reserve(need > 2 * cap ? need : 2 * cap);
}

}  // namespace

void appendJsonEscaped(std::string& out, std::string_view s) {
  if (s.empty()) return;
  // Most input is plain; leave some slack for a few escapes.
  reserveExtra(out, s.size() + s.size() / 8 + 16);

  const Byte* p = reinterpret_cast<const Byte*>(s.data());
  const Byte* const end = p + s.size();
  const Byte* run = p;  // start of the bytes to copy unchanged

  for (;;) {
    p = findSpecial(p, end);
    if (p == end) break;
    const Byte c = *p;
    const char action = kAction[c];

    if (action != '8') {
      appendBytes(out, run, p);
      if (action == 'u') {
        const char esc[6] = {'\\', 'u', '0', '0', kHexLower[c >> 4], kHexLower[c & 0x0F]};
        out.append(esc, sizeof esc);
      } else {
        const char esc[2] = {'\\', action};
        out.append(esc, sizeof esc);
      }
      run = ++p;
      continue;
    }

    const std::size_t n = utf8SequenceLength(p, end);
    if (n == 0) {
      appendBytes(out, run, p);
      out.append("\\ufffd", 6);
      run = ++p;  // resume at the next byte
    } else if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      appendBytes(out, run, p);
      out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      p += 3;
      run = p;
    } else {
      p += n;  // valid sequence: part of the unchanged run
    }
  }
  appendBytes(out, run, end);
}

size_t jsonEscapedLength(std::string_view s) {
  std::string out;
  appendJsonEscaped(out, s);
  return out.size();
}

}  // namespace echo
