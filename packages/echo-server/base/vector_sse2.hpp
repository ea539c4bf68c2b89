#pragma once
// SSE2 vectors: 16-byte blocks on every x86-64 processor.
#include "base/vector_swar.hpp"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__) && !defined(ECHO_NO_SIMD)
#include <immintrin.h>

#define BASE_VECTOR_X86 1

namespace base::simd {

struct Sse2 {
  using Vec = __m128i;
  static constexpr unsigned kBlock = 16;
  static constexpr unsigned kBitsPerByte = 1;
  using Narrower = Swar;

  static Vec load(const Byte* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void store(char* d, Vec v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v); }
  static Vec splat(Byte c) { return _mm_set1_epi8(static_cast<char>(c)); }

  static Vec eq(Vec v, Byte c) { return _mm_cmpeq_epi8(v, splat(c)); }
  static Vec lt(Vec v, Byte c) { return _mm_cmplt_epi8(v, splat(c)); }
  static Vec gt(Vec v, Byte c) { return _mm_cmpgt_epi8(v, splat(c)); }
  // Unsigned: v below c when the smaller of v and c - 1 is v.
  static Vec below(Vec v, Byte c) {
    return c == 0 ? _mm_setzero_si128() : _mm_cmpeq_epi8(_mm_min_epu8(v, splat(static_cast<Byte>(c - 1))), v);
  }
  static Vec setBits(Vec v, Byte c) { return _mm_or_si128(v, splat(c)); }

  static Vec bitOr(Vec a, Vec b) { return _mm_or_si128(a, b); }
  static Vec bitAnd(Vec a, Vec b) { return _mm_and_si128(a, b); }
  static Vec andNot(Vec a, Vec b) { return _mm_andnot_si128(b, a); }
  static Vec bits(Vec flags, Byte c) { return _mm_and_si128(flags, splat(c)); }
  static Vec shiftIn(Vec prev, Vec v) { return _mm_or_si128(_mm_slli_si128(v, 1), _mm_srli_si128(prev, 15)); }

  static Mask mask(Vec flags) { return static_cast<std::uint32_t>(_mm_movemask_epi8(flags)); }
  static unsigned popcount(Mask m) { return Swar::popcount(m); }  // POPCNT is not in the baseline

  // Two 8-byte pieces as the halves of one vector, and back.
  static Vec loadHalves(const Byte* lo, const Byte* hi) {
    return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(lo)),
                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(hi)));
  }
  static void storeHalves(char* lo, char* hi, Vec v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(lo), v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(hi), _mm_unpackhi_epi64(v, v));
  }
  // A 64-bit word in both halves: a short input classified in one vector.
  static Vec fromWord(std::uint64_t w) { return _mm_set1_epi64x(static_cast<long long>(w)); }
};

}  // namespace base::simd

#endif
