#pragma once
// AVX2 vectors: 32-byte blocks, and blocks of two-character escapes expanded with byte shuffles.
#include <array>
#include <cstddef>
#include <string_view>

#include "json/vector_sse2.hpp"

#ifdef JSON_VECTOR_X86

// What every function working on these vectors is compiled for; the
// processor is checked for it at run time before any of them runs.
#define JSON_AVX2 [[gnu::target("avx2,bmi,popcnt")]]

namespace json::detail {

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
inline constexpr std::array<std::array<Byte, 16>, 256> kExpansions = makeExpansions();

struct Avx2 {
  using Vec = __m256i;
  static constexpr unsigned kBlock = 32;
  static constexpr unsigned kBitsPerByte = 1;
  using Narrower = Sse2;

  JSON_AVX2 static Vec load(const Byte* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  JSON_AVX2 static void store(char* d, Vec v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v); }

  JSON_AVX2 static Vec eq(Vec v, Byte c) { return _mm256_cmpeq_epi8(v, all(c)); }
  JSON_AVX2 static Vec lt(Vec v, Byte c) { return _mm256_cmpgt_epi8(all(c), v); }
  JSON_AVX2 static Vec gt(Vec v, Byte c) { return _mm256_cmpgt_epi8(v, all(c)); }
  JSON_AVX2 static Vec setBits(Vec v, Byte c) { return _mm256_or_si256(v, all(c)); }

  JSON_AVX2 static Vec bitOr(Vec a, Vec b) { return _mm256_or_si256(a, b); }
  JSON_AVX2 static Vec bitAnd(Vec a, Vec b) { return _mm256_and_si256(a, b); }
  JSON_AVX2 static Vec andNot(Vec a, Vec b) { return _mm256_andnot_si256(b, a); }

  JSON_AVX2 static Mask mask(Vec flags) { return static_cast<std::uint32_t>(_mm256_movemask_epi8(flags)); }
  JSON_AVX2 static unsigned popcount(Mask m) { return static_cast<unsigned>(__builtin_popcountll(m)); }

  // Writes a whole block whose escapes (`esc`) all take two characters: each
  // gets a backslash before it, and the control bytes among them become their
  // letter. Returns the new end; writes up to 8 bytes past it.
  JSON_AVX2 static char* writeTwoChar(char* d, const Byte* p, Mask esc) {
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

 private:
  JSON_AVX2 static Vec all(Byte c) { return _mm256_set1_epi8(static_cast<char>(c)); }

  // Writes the 8 bytes in the low half of `src` with a backslash (lane 8)
  // before those flagged in m; 16 bytes are stored.
  JSON_AVX2 static char* expand8(char* d, __m128i src, Mask m) {
    const __m128i lanes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kExpansions[m].data()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_shuffle_epi8(src, lanes));
    return d + 8 + popcount(m);
  }
};

// The escaping kernel compiled for AVX2 (escape_avx2.cpp).
char* writeAvx2(char* out, std::string_view s);
std::size_t lengthAvx2(std::string_view s);

}  // namespace json::detail

#endif
