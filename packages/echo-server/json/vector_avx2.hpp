#pragma once
// AVX2 vectors for the escaper: base's, with blocks of two-character escapes expanded by byte shuffles.
#include <array>
#include <cstddef>
#include <string_view>

#include "base/vector_avx2.hpp"
#include "json/vectors.hpp"

#ifdef BASE_VECTOR_X86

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

struct Avx2 : base::simd::Avx2 {
  // Writes a whole block whose escapes (`esc`) all take two characters: each
  // gets a backslash before it, and the control bytes among them become their
  // letter. Returns the new end; writes up to 8 bytes past it.
  BASE_AVX2 static char* writeTwoChar(char* d, const Byte* p, Mask esc) {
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
  // Writes the 8 bytes in the low half of `src` with a backslash (lane 8)
  // before those flagged in m; 16 bytes are stored.
  BASE_AVX2 static char* expand8(char* d, __m128i src, Mask m) {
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
