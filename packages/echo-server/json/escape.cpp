// JSON string escaping for the echo document.
//
// Encoding rules of writeJsonEscaped, byte for byte:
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
// Implementation. The input is read in blocks of B bytes (8 in a 64-bit word
// on the portable path, 16 with SSE2, 32 with AVX2), and each block becomes a
// few bit masks with one bit per byte: ASCII bytes to escape, bytes >= 0x80
// that are not part of a valid sequence, and first bytes of U+2028/U+2029.
// UTF-8 is validated on those masks for the whole block at once: a lead byte
// is valid when the right number of continuation bytes follows it (and its
// second byte is in the narrower range table 3-7 gives E0, ED, F0 and F4);
// every other byte >= 0x80 that no valid sequence covers is invalid. So a
// block never needs more than its own bytes, a block ends before a lead byte
// in its last three positions, and the next block starts there.
//
// A block with nothing to escape is copied with one store (two blocks per
// round in plain text). Otherwise the set bits are walked in order: the plain
// bytes before each escape are copied with one B-byte store (running past
// them; the next write lands on the excess), and the escape with one 8-byte
// store from a table. On the AVX2 path a whole block whose escapes are two or
// more two-character ones, as in JSON text, is instead expanded with byte
// shuffles, 8 input bytes to one 16-byte store, the shuffle taken from a
// table indexed by their 8 mask bits.
//
// Writes go through a raw pointer into room the caller made beforehand (six
// bytes per input byte and a block more), so nothing is checked as it goes.
// Inputs of up to 32 bytes with nothing to escape, most strings of a
// document, are checked and copied with two overlapping loads and stores
// before any of the above.
//
// The last bytes of the input (fewer than 2B) are copied into a zeroed buffer
// first, so no load reads past the input; a zero byte after the end is not a
// continuation byte, exactly as the end of the input.
//
// jsonEscapedLength classifies the same blocks and adds up what each escape
// adds to the length, writing nothing.
//
// SSE2 is part of x86-64, so that path is compiled in; the AVX2 path is
// compiled for that target only and chosen at run time when the processor has
// it. ECHO_JSON_NO_SIMD leaves only the portable path.

#include "json/escape.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__) && !defined(ECHO_JSON_NO_SIMD)
#include <immintrin.h>
#define ECHO_JSON_X86 1
// Functions of the AVX2 path. The entry points are flattened, so everything
// they call, generic code included, is compiled inside them for this target.
#define ECHO_JSON_AVX2 [[gnu::target("avx2,bmi,popcnt")]]
#endif

namespace echo {
namespace {

using Byte = unsigned char;
using Mask = std::uint64_t;  // bit i stands for byte i of a block

// ---- escape texts -------------------------------------------------------------

// Written with one 8-byte store; only the first `size` bytes count.
struct Escape {
  char text[7];
  std::uint8_t size;
};
static_assert(sizeof(Escape) == 8);

constexpr Escape escapeText(std::string_view s) {
  Escape e{};
  for (std::size_t i = 0; i < s.size(); ++i) e.text[i] = s[i];
  e.size = static_cast<std::uint8_t>(s.size());
  return e;
}

// The escape of each byte value that can be an escape: ASCII escapes, and
// \ufffd for any byte >= 0x80 (used only when it is invalid).
constexpr std::array<Escape, 256> makeEscapes() {
  std::array<Escape, 256> t{};
  constexpr char hex[] = "0123456789abcdef";
  for (std::size_t c = 0; c < 256; ++c) {
    if (c >= 0x80) {
      t[c] = escapeText("\\ufffd");
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      t[c] = escapeText("\\u00");
      t[c].text[4] = hex[c >> 4];
      t[c].text[5] = hex[c & 0x0F];
      t[c].size = 6;
    }
  }
  t['"'] = escapeText("\\\"");
  t['\\'] = escapeText("\\\\");
  t[0x08] = escapeText("\\b");
  t[0x09] = escapeText("\\t");
  t[0x0A] = escapeText("\\n");
  t[0x0C] = escapeText("\\f");
  t[0x0D] = escapeText("\\r");
  return t;
}
constexpr std::array<Escape, 256> kEscapes = makeEscapes();

// Indexed by the low bit of the third byte: E2 80 A8 and E2 80 A9.
constexpr Escape kLineSeparators[2] = {escapeText("\\u2028"), escapeText("\\u2029")};

// ---- portable blocks: 8 bytes in a 64-bit word ------------------------------

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// The high bit of each byte of the result is set exactly for the bytes of x
// equal to c (no carry crosses a byte boundary).
inline std::uint64_t swarIsByte(std::uint64_t x, Byte c) {
  const std::uint64_t y = x ^ (kOnes * c);
  return ~(((y & kLow7) + kLow7) | y) & kHigh;
}

// High bit set for the bytes of x that are not copied by the ASCII rule.
inline std::uint64_t swarSpecial(std::uint64_t x) {
  // (x & 0x7F) + 0x60 reaches 0x80 iff the low 7 bits are >= 0x20.
  const std::uint64_t ctrlOrHigh = (x | ~((x & kLow7) + kOnes * 0x60)) & kHigh;
  // " and & are the bytes that give 0x26 with bit 2 set, < and > give 0x3E
  // with bit 1 set.
  return ctrlOrHigh | swarIsByte(x | kOnes * 0x04, '&') | swarIsByte(x | kOnes * 0x02, '>') |
         swarIsByte(x, '\\');
}

// High bit set for the bytes of x that are >= c, for c >= 0x80.
inline std::uint64_t swarHighAtLeast(std::uint64_t x, Byte c) {
  return ((x & kLow7) + kOnes * (0x80 - (c & 0x7F))) & x & kHigh;
}

// Is every byte of [p, p + n), n < 8, copied by the ASCII rule?
inline bool plainBelow8(const Byte* p, std::size_t n) {
  if (n >= 4) {
    std::uint32_t a;
    std::uint32_t b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return swarSpecial(a | std::uint64_t{b} << 32) == 0;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (kEscapes[p[i]].size != 0) return false;
  }
  return true;
}

inline unsigned popcountPortable(Mask m) {
  m = m - ((m >> 1) & 0x5555555555555555ULL);
  m = (m & 0x3333333333333333ULL) + ((m >> 2) & 0x3333333333333333ULL);
  m = (m + (m >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<unsigned>((m * kOnes) >> 56);
}

// Bytes >= 0x80 of one block by kind, for the UTF-8 rules.
struct Utf8Bytes {
  Mask cont;       // 80..BF
  Mask atLeastC2;  // C2..FF
  Mask atLeastE0;  // E0..FF
  Mask atLeastF0;  // F0..FF
  Mask atLeastF5;  // F5..FF
  Mask narrow;     // E0, ED, F0, F4: lead bytes with a narrower second byte
  Mask e2;         // E2, which begins U+2028 and U+2029
};

// Asked for only when a block has one of the narrow lead bytes.
struct SecondBytes {
  Mask e0, ed, f0, f4;
  Mask below90;  // 80..8F
  Mask belowA0;  // 80..9F
};

// Asked for only when a block has an E2.
struct SeparatorTails {
  Mask x80;   // 80
  Mask a8a9;  // A8 and A9
};

struct Portable {
  static constexpr unsigned kBlock = 8;

  // Byte k of the block is byte k of the word, whatever the byte order.
  static std::uint64_t load(const Byte* p) {
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    return x;
  }
  // The high bit of byte k of `flags` becomes bit k.
  static Mask gather(std::uint64_t flags) { return ((flags >> 7) * 0x0102040810204080ULL) >> 56; }

  static Mask special(const Byte* p) { return gather(swarSpecial(load(p))); }
  static Mask high(const Byte* p) { return gather(load(p) & kHigh); }
  // Escapes written with two characters: \" \\ \b \t \n \f \r.
  static Mask twoChar(const Byte* p) {
    const std::uint64_t x = load(p);
    return gather(swarIsByte(x, '"') | swarIsByte(x, '\\') | swarIsByte(x, 0x08) | swarIsByte(x, 0x09) |
                  swarIsByte(x, 0x0A) | swarIsByte(x, 0x0C) | swarIsByte(x, 0x0D));
  }
  static Utf8Bytes utf8(const Byte* p) {
    const std::uint64_t x = load(p);
    const std::uint64_t high = x & kHigh;
    return {
        .cont = gather(high & ~swarHighAtLeast(x, 0xC0)),
        .atLeastC2 = gather(swarHighAtLeast(x, 0xC2)),
        .atLeastE0 = gather(swarHighAtLeast(x, 0xE0)),
        .atLeastF0 = gather(swarHighAtLeast(x, 0xF0)),
        .atLeastF5 = gather(swarHighAtLeast(x, 0xF5)),
        .narrow = gather(swarIsByte(x | kOnes * 0x10, 0xF0) | swarIsByte(x, 0xED) | swarIsByte(x, 0xF4)),
        .e2 = gather(swarIsByte(x, 0xE2)),
    };
  }
  static SecondBytes secondBytes(const Byte* p) {
    const std::uint64_t x = load(p);
    const std::uint64_t high = x & kHigh;
    return {
        .e0 = gather(swarIsByte(x, 0xE0)),
        .ed = gather(swarIsByte(x, 0xED)),
        .f0 = gather(swarIsByte(x, 0xF0)),
        .f4 = gather(swarIsByte(x, 0xF4)),
        .below90 = gather(high & ~swarHighAtLeast(x, 0x90)),
        .belowA0 = gather(high & ~swarHighAtLeast(x, 0xA0)),
    };
  }
  static SeparatorTails separatorTails(const Byte* p) {
    const std::uint64_t x = load(p);
    return {.x80 = gather(swarIsByte(x, 0x80)), .a8a9 = gather(swarIsByte(x | kOnes, 0xA9))};
  }
  static void copy(char* d, const Byte* s) { std::memcpy(d, s, kBlock); }
  static unsigned popcount(Mask m) { return popcountPortable(m); }
};

#ifdef ECHO_JSON_X86

// ---- SSE2 blocks: 16 bytes ------------------------------------------------------

struct Sse2 {
  static constexpr unsigned kBlock = 16;
  using Narrower = Portable;

  static __m128i load(const Byte* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static __m128i all(int c) { return _mm_set1_epi8(static_cast<char>(c)); }
  static __m128i eq(__m128i v, int c) { return _mm_cmpeq_epi8(v, all(c)); }
  // Signed: bytes >= 0x80 are below every ASCII byte, and c >= 0x80 compares
  // within 0x80..0xFF in the usual order.
  static __m128i lt(__m128i v, int c) { return _mm_cmplt_epi8(v, all(c)); }
  static __m128i gt(__m128i v, int c) { return _mm_cmpgt_epi8(v, all(c)); }
  static Mask bits(__m128i m) { return static_cast<std::uint32_t>(_mm_movemask_epi8(m)); }

  static Mask special(const Byte* p) { return special(load(p)); }
  static Mask special(__m128i v) {
    __m128i m = lt(v, 0x20);                                   // controls, and >= 0x80
    m = _mm_or_si128(m, eq(_mm_or_si128(v, all(0x04)), '&'));  // " and &
    m = _mm_or_si128(m, eq(_mm_or_si128(v, all(0x02)), '>'));  // < and >
    m = _mm_or_si128(m, eq(v, '\\'));
    return bits(m);
  }
  static Mask high(const Byte* p) { return bits(load(p)); }
  static Mask twoChar(const Byte* p) {
    const __m128i v = load(p);
    const __m128i t = _mm_sub_epi8(v, all(0x08));
    __m128i m = _mm_cmpeq_epi8(_mm_min_epu8(t, all(0x05)), t);  // 08..0D
    m = _mm_andnot_si128(eq(v, 0x0B), m);
    m = _mm_or_si128(m, eq(v, '"'));
    m = _mm_or_si128(m, eq(v, '\\'));
    return bits(m);
  }
  static Utf8Bytes utf8(const Byte* p) {
    const __m128i v = load(p);
    const Mask high = bits(v);
    return {
        .cont = bits(lt(v, 0xC0)),
        .atLeastC2 = bits(gt(v, 0xC1)) & high,
        .atLeastE0 = bits(gt(v, 0xDF)) & high,
        .atLeastF0 = bits(gt(v, 0xEF)) & high,
        .atLeastF5 = bits(gt(v, 0xF4)) & high,
        .narrow =
            bits(_mm_or_si128(eq(_mm_or_si128(v, all(0x10)), 0xF0), _mm_or_si128(eq(v, 0xED), eq(v, 0xF4)))),
        .e2 = bits(eq(v, 0xE2)),
    };
  }
  static SecondBytes secondBytes(const Byte* p) {
    const __m128i v = load(p);
    return {
        .e0 = bits(eq(v, 0xE0)),
        .ed = bits(eq(v, 0xED)),
        .f0 = bits(eq(v, 0xF0)),
        .f4 = bits(eq(v, 0xF4)),
        .below90 = bits(lt(v, 0x90)),
        .belowA0 = bits(lt(v, 0xA0)),
    };
  }
  static SeparatorTails separatorTails(const Byte* p) {
    const __m128i v = load(p);
    return {.x80 = bits(eq(v, 0x80)), .a8a9 = bits(eq(_mm_or_si128(v, all(0x01)), 0xA9))};
  }
  static void copy(char* d, const Byte* s) { _mm_storeu_si128(reinterpret_cast<__m128i*>(d), load(s)); }
  static unsigned popcount(Mask m) { return popcountPortable(m); }  // POPCNT is not in the baseline
};

// ---- AVX2 blocks: 32 bytes ------------------------------------------------------

// For 8 input bytes of which those flagged in the index get a backslash
// before them: the source lane of each of the 16 output bytes, lane 8 holding
// a backslash (0x80 leaves an unused output byte zero).
constexpr std::array<std::array<Byte, 16>, 256> makeExpansions() {
  std::array<std::array<Byte, 16>, 256> t{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned out = 0;
    for (unsigned i = 0; i < 8; ++i) {
      if ((m >> i) & 1) t[m][out++] = 8;
      t[m][out++] = static_cast<Byte>(i);
    }
    while (out < 16) t[m][out++] = 0x80;
  }
  return t;
}
constexpr std::array<std::array<Byte, 16>, 256> kExpansions = makeExpansions();

struct Avx2 {
  static constexpr unsigned kBlock = 32;
  using Narrower = Sse2;

  ECHO_JSON_AVX2 static __m256i load(const Byte* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  ECHO_JSON_AVX2 static __m256i all(int c) { return _mm256_set1_epi8(static_cast<char>(c)); }
  ECHO_JSON_AVX2 static __m256i eq(__m256i v, int c) { return _mm256_cmpeq_epi8(v, all(c)); }
  ECHO_JSON_AVX2 static __m256i lt(__m256i v, int c) { return _mm256_cmpgt_epi8(all(c), v); }
  ECHO_JSON_AVX2 static __m256i gt(__m256i v, int c) { return _mm256_cmpgt_epi8(v, all(c)); }
  ECHO_JSON_AVX2 static Mask bits(__m256i m) { return static_cast<std::uint32_t>(_mm256_movemask_epi8(m)); }

  ECHO_JSON_AVX2 static Mask special(const Byte* p) {
    const __m256i v = load(p);
    __m256i m = lt(v, 0x20);
    m = _mm256_or_si256(m, eq(_mm256_or_si256(v, all(0x04)), '&'));
    m = _mm256_or_si256(m, eq(_mm256_or_si256(v, all(0x02)), '>'));
    m = _mm256_or_si256(m, eq(v, '\\'));
    return bits(m);
  }
  ECHO_JSON_AVX2 static Mask high(const Byte* p) { return bits(load(p)); }
  ECHO_JSON_AVX2 static Mask twoChar(const Byte* p) {
    const __m256i v = load(p);
    const __m256i t = _mm256_sub_epi8(v, all(0x08));
    __m256i m = _mm256_cmpeq_epi8(_mm256_min_epu8(t, all(0x05)), t);
    m = _mm256_andnot_si256(eq(v, 0x0B), m);
    m = _mm256_or_si256(m, eq(v, '"'));
    m = _mm256_or_si256(m, eq(v, '\\'));
    return bits(m);
  }
  ECHO_JSON_AVX2 static Utf8Bytes utf8(const Byte* p) {
    const __m256i v = load(p);
    const Mask high = bits(v);
    return {
        .cont = bits(lt(v, 0xC0)),
        .atLeastC2 = bits(gt(v, 0xC1)) & high,
        .atLeastE0 = bits(gt(v, 0xDF)) & high,
        .atLeastF0 = bits(gt(v, 0xEF)) & high,
        .atLeastF5 = bits(gt(v, 0xF4)) & high,
        .narrow = bits(_mm256_or_si256(eq(_mm256_or_si256(v, all(0x10)), 0xF0),
                                       _mm256_or_si256(eq(v, 0xED), eq(v, 0xF4)))),
        .e2 = bits(eq(v, 0xE2)),
    };
  }
  ECHO_JSON_AVX2 static SecondBytes secondBytes(const Byte* p) {
    const __m256i v = load(p);
    return {
        .e0 = bits(eq(v, 0xE0)),
        .ed = bits(eq(v, 0xED)),
        .f0 = bits(eq(v, 0xF0)),
        .f4 = bits(eq(v, 0xF4)),
        .below90 = bits(lt(v, 0x90)),
        .belowA0 = bits(lt(v, 0xA0)),
    };
  }
  ECHO_JSON_AVX2 static SeparatorTails separatorTails(const Byte* p) {
    const __m256i v = load(p);
    return {.x80 = bits(eq(v, 0x80)), .a8a9 = bits(eq(_mm256_or_si256(v, all(0x01)), 0xA9))};
  }
  ECHO_JSON_AVX2 static void copy(char* d, const Byte* s) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), load(s));
  }
  ECHO_JSON_AVX2 static unsigned popcount(Mask m) { return static_cast<unsigned>(__builtin_popcountll(m)); }

  // Writes a whole block whose escapes (`esc`) all take two characters: each
  // gets a backslash before it, and the control bytes among them become their
  // letter. Returns the new end; writes up to 8 bytes past it.
  ECHO_JSON_AVX2 static char* writeTwoChar(char* d, const Byte* p, Mask esc) {
    const __m256i v = load(p);
    const __m256i control = _mm256_and_si256(gt(v, 0x07), lt(v, 0x0E));  // 08..0D (0B is not in such a block)
    const __m256i letters = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0,  //
                                             0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0);
    const __m256i t = _mm256_blendv_epi8(v, _mm256_shuffle_epi8(letters, v), control);
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lo = _mm256_castsi256_si128(t);
    const __m128i hi = _mm256_extracti128_si256(t, 1);
    d = expand8(d, _mm_unpacklo_epi64(lo, backslash), esc & 0xFF);
    d = expand8(d, _mm_unpackhi_epi64(lo, backslash), (esc >> 8) & 0xFF);
    d = expand8(d, _mm_unpacklo_epi64(hi, backslash), (esc >> 16) & 0xFF);
    return expand8(d, _mm_unpackhi_epi64(hi, backslash), (esc >> 24) & 0xFF);
  }
  // Writes the 8 bytes in the low half of `src` with a backslash (lane 8)
  // before those flagged in m; 16 bytes are stored.
  ECHO_JSON_AVX2 static char* expand8(char* d, __m128i src, Mask m) {
    const __m128i lanes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kExpansions[m].data()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_shuffle_epi8(src, lanes));
    return d + 8 + popcount(m);
  }
};

#endif  // ECHO_JSON_X86

// ---- blocks -----------------------------------------------------------------------

constexpr Mask lowBits(unsigned n) { return n >= 64 ? ~Mask{0} : (Mask{1} << n) - 1; }

// Header names and values are mostly short and plain: up to this size an
// input is first checked whole, and if nothing needs escaping its length is
// its size.
constexpr std::size_t kShortInput = 64;

// Is every byte of [p, p + n), n < kShortInput, copied by the ASCII rule?
// Blocks at 0, B, 2B... and one ending at the end cover the input; inputs
// shorter than a block go to narrower blocks.
template <class V>
inline bool isPlain(const Byte* p, std::size_t n) {
  if (n >= V::kBlock) {
    Mask special = V::special(p + n - V::kBlock);
    for (std::size_t at = 0; at + V::kBlock < n; at += V::kBlock) special |= V::special(p + at);
    return special == 0;
  }
  if constexpr (requires { typename V::Narrower; }) {
    return isPlain<typename V::Narrower>(p, n);
  } else {
    return plainBelow8(p, n);
  }
}

// What one block holds to escape, and how many of its bytes it covers.
struct Block {
  Mask esc;       // ASCII bytes written escaped
  Mask bad;       // bytes >= 0x80 written \ufffd
  Mask sep;       // first bytes of U+2028 and U+2029
  unsigned size;  // bytes of the block handled; the next block starts after them
};

// Classifies the block at p. `special` is V::special(p) limited to the block's
// bytes, and nonzero. If `last`, no input follows the block: `size` bytes are
// real and the rest are zeros; otherwise size == V::kBlock.
template <class V>
inline Block classify(const Byte* p, Mask special, unsigned size, bool last) {
  Block b{special, 0, 0, size};
  const Mask high = V::high(p);
  if (high == 0) return b;
  b.esc = special & ~high;

  const Utf8Bytes u = V::utf8(p);
  const Mask lead2 = u.atLeastC2 & ~u.atLeastE0;
  const Mask lead3 = u.atLeastE0 & ~u.atLeastF0;
  const Mask lead4 = u.atLeastF0 & ~u.atLeastF5;
  // Bit i: byte i + k is a continuation byte (zero past the block).
  const Mask next1 = u.cont >> 1;
  const Mask next2 = u.cont >> 2;
  const Mask next3 = u.cont >> 3;
  Mask badSecond = 0;
  if (u.narrow != 0) {
    const SecondBytes t = V::secondBytes(p);
    badSecond = (t.e0 & (t.belowA0 >> 1)) | (t.ed & ((u.cont & ~t.belowA0) >> 1)) |
                (t.f0 & (t.below90 >> 1)) | (t.f4 & ((u.cont & ~t.below90) >> 1));
  }
  const Mask ok2 = lead2 & next1;
  const Mask ok3 = lead3 & next1 & next2 & ~badSecond;
  const Mask ok4 = lead4 & next1 & next2 & next3 & ~badSecond;
  const Mask covered = ok2 | ok3 | ok4 | (ok2 | ok3 | ok4) << 1 | (ok3 | ok4) << 2 | ok4 << 3;
  b.bad = high & ~covered;
  if (u.e2 != 0) {
    const SeparatorTails t = V::separatorTails(p);
    b.sep = u.e2 & (t.x80 >> 1) & (t.a8a9 >> 2);
  }

  if (!last) {
    // A sequence that may run past the block goes whole to the next block.
    const Mask cut = (lead2 | lead3 | lead4) & (Mask{7} << (V::kBlock - 3));
    if (cut != 0) {
      b.size = static_cast<unsigned>(std::countr_zero(cut));
      const Mask keep = lowBits(b.size);
      b.esc &= keep;
      b.bad &= keep;
      b.sep &= keep;
    }
  }
  return b;
}

// Writes the escapes of the block at p, and the plain bytes between them, by
// walking the set bits in order. `kSeparators` says whether U+2028/U+2029 can
// be among them.
template <class V, bool kSeparators>
inline char* walkBlock(char* d, const Byte* p, const Block& b) {
  Mask events = b.esc | b.bad | b.sep;
  unsigned from = 0;
  while (events != 0) {
    const auto at = static_cast<unsigned>(std::countr_zero(events));
    events &= events - 1;
    V::copy(d, p + from);  // the plain bytes before the escape, and some after
    d += at - from;
    const Escape* e = &kEscapes[p[at]];
    from = at + 1;
    if (kSeparators && ((b.sep >> at) & 1)) {
      e = &kLineSeparators[p[at + 2] & 1];
      from = at + 3;
    }
    std::memcpy(d, e, sizeof *e);
    d += e->size;
  }
  V::copy(d, p + from);
  return d + (b.size - from);
}

// Writes the escaped form of the block at p to d and returns the new end. The
// block and the V::kBlock bytes after it must be readable; d needs room for
// 7 * V::kBlock bytes.
template <class V>
inline char* writeBlock(char* d, const Byte* p, const Block& b) {
  if (b.sep != 0) return walkBlock<V, true>(d, p, b);
  if constexpr (requires { V::writeTwoChar(d, p, b.esc); }) {
    // Many escapes of two characters, as in JSON text: expanding the whole
    // block costs less than walking them.
    if (b.size == V::kBlock && b.bad == 0 && V::popcount(b.esc) >= 2 && (b.esc & ~V::twoChar(p)) == 0) {
      return V::writeTwoChar(d, p, b.esc);
    }
  }
  return walkBlock<V, false>(d, p, b);
}

// What the escapes of a block add to the length of the input.
template <class V>
inline std::size_t extraLength(const Byte* p, const Block& b) {
  std::size_t extra = 0;
  if (b.esc != 0) extra += V::popcount(b.esc) + 4 * V::popcount(b.esc & ~V::twoChar(p));  // 2 or 6 bytes
  if ((b.bad | b.sep) != 0) extra += 5 * V::popcount(b.bad) + 3 * V::popcount(b.sep);     // 6 for 1 or 3
  return extra;
}

// ---- output ----------------------------------------------------------------------

// Calls each(bytes, block) for the blocks of the last `rest` bytes of the
// input, rest < 2B, taken from a zero-padded copy so that no load reads past
// the input. A block with nothing to escape comes with empty masks.
template <class V, class Each>
inline void forEachEndBlock(const Byte* p, unsigned rest, Each each) {
  constexpr unsigned B = V::kBlock;
  alignas(32) Byte buf[4 * B] = {};
  std::memcpy(buf, p, rest);
  for (unsigned at = 0; at < rest;) {
    const bool last = rest - at <= B;
    const unsigned size = last ? rest - at : B;
    const Mask special = V::special(buf + at) & lowBits(size);
    const Block b = special == 0 ? Block{0, 0, 0, size} : classify<V>(buf + at, special, size, last);
    each(buf + at, b);
    at += b.size;
  }
}

// Writes the escaped form of the last `rest` bytes of the input, rest < 2B.
// d needs room for 6 * rest + 2B bytes.
template <class V>
inline char* writeEnd(char* d, const Byte* p, unsigned rest) {
  forEachEndBlock<V>(p, rest, [&](const Byte* q, const Block& b) { d = writeBlock<V>(d, q, b); });
  return d;
}

// Writes the escaped form of [p, p + n) at d, which has jsonEscapedRoom(n)
// bytes of room: a block starts with at most 6 bytes written per byte before
// it and needs 7 * B, the end at most 6 * rest + 2B.
template <class V>
inline char* escapeWrite(char* d, const Byte* p, std::size_t n) {
  constexpr unsigned B = V::kBlock;
  static_assert(2 * B <= jsonEscapedRoom(0));
  const Byte* const end = p + n;
  while (end - p >= 2 * B) {
    const Mask special = V::special(p);
    if (special == 0) {
      V::copy(d, p);
      if (V::special(p + B) == 0) {
        V::copy(d + B, p + B);
        d += 2 * B;
        p += 2 * B;
      } else {
        d += B;
        p += B;
      }
      continue;
    }
    const Block b = classify<V>(p, special, B, false);
    d = writeBlock<V>(d, p, b);
    p += b.size;
  }
  if (p != end) d = writeEnd<V>(d, p, static_cast<unsigned>(end - p));
  return d;
}

template <class V>
inline std::size_t escapedLength(std::string_view s) {
  constexpr unsigned B = V::kBlock;
  const auto* p = reinterpret_cast<const Byte*>(s.data());
  const std::size_t n = s.size();
  if (n < kShortInput && isPlain<V>(p, n)) return n;
  const Byte* const end = p + n;
  std::size_t extra = 0;
  while (end - p >= 2 * B) {
    const Mask special = V::special(p);
    if (special == 0) {
      p += B;
      continue;
    }
    const Block b = classify<V>(p, special, B, false);
    extra += extraLength<V>(p, b);
    p += b.size;
  }
  if (p != end) {
    forEachEndBlock<V>(p, static_cast<unsigned>(end - p),
                       [&](const Byte* q, const Block& b) { extra += extraLength<V>(q, b); });
  }
  return n + extra;
}

// ---- short plain inputs -------------------------------------------------------------

// Most strings of a document are short and plain (methods, header names and
// values, paths): up to this size they are checked and copied with two
// overlapping loads and stores, before any block machinery is set up.
constexpr std::size_t kShortPlain = 32;

// Copies [p, p + n), n <= kShortPlain, to d and returns true if no byte of it
// is escaped; d has jsonEscapedRoom(n) bytes of room. Two loads, one from
// each end, cover the input; they overlap when it is shorter than both.
inline bool writePlainShort(char* d, const Byte* p, std::size_t n) {
#ifdef ECHO_JSON_X86
  if (n >= 16) {
    const __m128i a = Sse2::load(p);
    const __m128i b = Sse2::load(p + n - 16);
    if ((Sse2::special(a) | Sse2::special(b)) != 0) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16), b);
    return true;
  }
  if (n >= 4) {
    // Both halves of one 16-byte vector: two 8-byte pieces, or two 4-byte
    // pieces twice over.
    __m128i v;
    if (n >= 8) {
      v = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8)));
    } else {
      std::uint32_t a;
      std::uint32_t b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      v = _mm_set1_epi64x(static_cast<long long>(a | std::uint64_t{b} << 32));
    }
    if (Sse2::special(v) != 0) return false;
    if (n >= 8) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(d), v);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(d + n - 8), _mm_unpackhi_epi64(v, v));
    } else {
      const auto x = static_cast<std::uint64_t>(_mm_cvtsi128_si64(v));
      const auto a = static_cast<std::uint32_t>(x);
      const auto b = static_cast<std::uint32_t>(x >> 32);
      std::memcpy(d, &a, 4);
      std::memcpy(d + n - 4, &b, 4);
    }
    return true;
  }
#else
  if (n >= 4) {
    if (!isPlain<Portable>(p, n)) return false;
    std::memcpy(d, p, n);
    return true;
  }
#endif
  if (n == 0) return true;
  // One to three bytes: the first, the middle and the last cover them.
  const Byte a = p[0];
  const Byte m = p[n / 2];
  const Byte z = p[n - 1];
  if ((kEscapes[a].size | kEscapes[m].size | kEscapes[z].size) != 0) return false;
  d[0] = static_cast<char>(a);
  d[n / 2] = static_cast<char>(m);
  d[n - 1] = static_cast<char>(z);
  return true;
}

// The selected implementation, for inputs the short path does not take.
[[gnu::noinline]] char* writeEscapedBlocks(char* d, std::string_view s) {
  static const auto write = json_detail::escapers().back().write;
  return write(d, s);
}

// ---- entry points and selection ------------------------------------------------------

[[gnu::flatten]] std::size_t lengthPortable(std::string_view s) { return escapedLength<Portable>(s); }
[[gnu::flatten]] char* writePortable(char* d, std::string_view s) {
  return escapeWrite<Portable>(d, reinterpret_cast<const Byte*>(s.data()), s.size());
}

#ifdef ECHO_JSON_X86
[[gnu::flatten]] std::size_t lengthSse2(std::string_view s) { return escapedLength<Sse2>(s); }
[[gnu::flatten]] char* writeSse2(char* d, std::string_view s) {
  return escapeWrite<Sse2>(d, reinterpret_cast<const Byte*>(s.data()), s.size());
}
ECHO_JSON_AVX2 [[gnu::flatten]] std::size_t lengthAvx2(std::string_view s) { return escapedLength<Avx2>(s); }
ECHO_JSON_AVX2 [[gnu::flatten]] char* writeAvx2(char* d, std::string_view s) {
  return escapeWrite<Avx2>(d, reinterpret_cast<const Byte*>(s.data()), s.size());
}
#endif

struct Escapers {
  std::array<json_detail::Escaper, 3> list;
  std::size_t count = 0;
};

Escapers detect() {
  Escapers e;
  e.list[e.count++] = {"portable", writePortable, lengthPortable};
#ifdef ECHO_JSON_X86
  e.list[e.count++] = {"sse2", writeSse2, lengthSse2};
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt")) {
    e.list[e.count++] = {"avx2", writeAvx2, lengthAvx2};
  }
#endif
  return e;
}

const Escapers& available() {
  static const Escapers e = detect();
  return e;
}

}  // namespace

namespace json_detail {
std::span<const Escaper> escapers() {
  const Escapers& e = available();
  return {e.list.data(), e.count};
}
}  // namespace json_detail

char* writeJsonEscaped(char* out, std::string_view s) {
  const auto* p = reinterpret_cast<const Byte*>(s.data());
  if (s.size() <= kShortPlain && writePlainShort(out, p, s.size())) return out + s.size();
  return writeEscapedBlocks(out, s);
}

std::size_t jsonEscapedLength(std::string_view s) {
  static const auto length = json_detail::escapers().back().length;
  return length(s);
}

}  // namespace echo
