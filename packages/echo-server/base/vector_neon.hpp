#pragma once
// NEON vectors: 16-byte blocks on arm64, with a narrowing shift in place of a movemask.
#include "base/vector_swar.hpp"

#if defined(__aarch64__) && defined(__ARM_NEON) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && \
    !defined(ECHO_NO_SIMD)
#include <arm_neon.h>

#define BASE_VECTOR_NEON 1

namespace base::simd {

struct Neon {
  using Vec = uint8x16_t;
  static constexpr unsigned kBlock = 16;
  // A mask keeps one bit of each byte's nibble (see mask()).
  static constexpr unsigned kBitsPerByte = 4;
  using Narrower = Swar;

  static Vec load(const Byte* p) { return vld1q_u8(p); }
  static void store(char* d, Vec v) { vst1q_u8(reinterpret_cast<std::uint8_t*>(d), v); }
  static Vec splat(Byte c) { return vdupq_n_u8(c); }

  static Vec eq(Vec v, Byte c) { return vceqq_u8(v, vdupq_n_u8(c)); }
  static Vec lt(Vec v, Byte c) {
    return vcltq_s8(vreinterpretq_s8_u8(v), vdupq_n_s8(static_cast<std::int8_t>(c)));
  }
  static Vec gt(Vec v, Byte c) {
    return vcgtq_s8(vreinterpretq_s8_u8(v), vdupq_n_s8(static_cast<std::int8_t>(c)));
  }
  static Vec below(Vec v, Byte c) { return vcltq_u8(v, vdupq_n_u8(c)); }
  static Vec setBits(Vec v, Byte c) { return vorrq_u8(v, vdupq_n_u8(c)); }

  static Vec bitOr(Vec a, Vec b) { return vorrq_u8(a, b); }
  static Vec bitAnd(Vec a, Vec b) { return vandq_u8(a, b); }
  static Vec andNot(Vec a, Vec b) { return vbicq_u8(a, b); }
  static Vec bits(Vec flags, Byte c) { return vandq_u8(flags, vdupq_n_u8(c)); }
  static Vec shiftIn(Vec prev, Vec v) { return vextq_u8(prev, v, 15); }

  // Shifting each pair of flag bytes right by 4 and narrowing it to 8 bits
  // leaves a nibble per byte, all ones or all zeros, byte k in bits 4k..4k+3.
  static Mask mask(Vec flags) {
    const uint8x8_t nibbles = vshrn_n_u16(vreinterpretq_u16_u8(flags), 4);
    return vget_lane_u64(vreinterpret_u64_u8(nibbles), 0) & 0x1111111111111111ULL;
  }
  static unsigned popcount(Mask m) { return static_cast<unsigned>(__builtin_popcountll(m)); }

  // Two 8-byte pieces as the halves of one vector, and back.
  static Vec loadHalves(const Byte* lo, const Byte* hi) { return vcombine_u8(vld1_u8(lo), vld1_u8(hi)); }
  static void storeHalves(char* lo, char* hi, Vec v) {
    vst1_u8(reinterpret_cast<std::uint8_t*>(lo), vget_low_u8(v));
    vst1_u8(reinterpret_cast<std::uint8_t*>(hi), vget_high_u8(v));
  }
  // A 64-bit word in both halves: a short input classified in one vector.
  static Vec fromWord(std::uint64_t w) { return vreinterpretq_u8_u64(vdupq_n_u64(w)); }
};

}  // namespace base::simd

#endif
