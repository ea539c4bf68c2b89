#pragma once
// AVX2 vectors: 32-byte blocks on the x86-64 processors that have AVX2.
#include "base/vector_sse2.hpp"

#ifdef BASE_VECTOR_X86

// What every function working on these vectors is compiled for: a build for
// the baseline checks the processor for it at run time before any of them runs.
#define BASE_AVX2 [[gnu::target("avx2,bmi,popcnt")]]

namespace base::simd {

struct Avx2 {
  using Vec = __m256i;
  static constexpr unsigned kBlock = 32;
  static constexpr unsigned kBitsPerByte = 1;
  using Narrower = Sse2;

  BASE_AVX2 static Vec load(const Byte* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  BASE_AVX2 static void store(char* d, Vec v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v); }
  BASE_AVX2 static Vec splat(Byte c) { return _mm256_set1_epi8(static_cast<char>(c)); }

  BASE_AVX2 static Vec eq(Vec v, Byte c) { return _mm256_cmpeq_epi8(v, splat(c)); }
  BASE_AVX2 static Vec lt(Vec v, Byte c) { return _mm256_cmpgt_epi8(splat(c), v); }
  BASE_AVX2 static Vec gt(Vec v, Byte c) { return _mm256_cmpgt_epi8(v, splat(c)); }
  BASE_AVX2 static Vec below(Vec v, Byte c) {
    return c == 0 ? _mm256_setzero_si256()
                  : _mm256_cmpeq_epi8(_mm256_min_epu8(v, splat(static_cast<Byte>(c - 1))), v);
  }
  BASE_AVX2 static Vec setBits(Vec v, Byte c) { return _mm256_or_si256(v, splat(c)); }

  BASE_AVX2 static Vec bitOr(Vec a, Vec b) { return _mm256_or_si256(a, b); }
  BASE_AVX2 static Vec bitAnd(Vec a, Vec b) { return _mm256_and_si256(a, b); }
  BASE_AVX2 static Vec andNot(Vec a, Vec b) { return _mm256_andnot_si256(b, a); }
  BASE_AVX2 static Vec bits(Vec flags, Byte c) { return _mm256_and_si256(flags, splat(c)); }
  // The byte shift works in 128-bit lanes: the lane below comes in from a
  // vector of prev's high half and v's low half.
  BASE_AVX2 static Vec shiftIn(Vec prev, Vec v) {
    return _mm256_alignr_epi8(v, _mm256_permute2x128_si256(prev, v, 0x21), 15);
  }

  BASE_AVX2 static Mask mask(Vec flags) { return static_cast<std::uint32_t>(_mm256_movemask_epi8(flags)); }
  BASE_AVX2 static unsigned popcount(Mask m) { return static_cast<unsigned>(__builtin_popcountll(m)); }
};

}  // namespace base::simd

#endif
