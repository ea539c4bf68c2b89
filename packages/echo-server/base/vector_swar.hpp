#pragma once
// The portable vector type: 8 bytes in a 64-bit word, with plain integer arithmetic.
#include <bit>
#include <cstdint>
#include <cstring>

namespace base::simd {

using Byte = unsigned char;
using Mask = std::uint64_t;  // bit k * kBitsPerByte stands for byte k of a block

// A flag is the top bit of a byte. Each byte is worked on apart: no carry
// crosses into the next one.
struct Swar {
  using Vec = std::uint64_t;
  static constexpr unsigned kBlock = 8;
  static constexpr unsigned kBitsPerByte = 1;

  static constexpr Vec kOnes = 0x0101010101010101ULL;
  static constexpr Vec kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  static constexpr Vec kHigh = 0x8080808080808080ULL;

  // Byte k of the block is byte k of the word, whatever the byte order.
  static Vec load(const Byte* p) {
    Vec x;
    std::memcpy(&x, p, sizeof x);
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    return x;
  }
  static void store(char* d, Vec x) {
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    std::memcpy(d, &x, sizeof x);
  }
  static Vec splat(Byte c) { return kOnes * c; }

  static Vec eq(Vec v, Byte c) {
    const Vec y = v ^ (kOnes * c);
    return ~(((y & kLow7) + kLow7) | y) & kHigh;
  }
  // As signed bytes: with c below 0x80, a byte is below it when its top bit
  // is set or its low 7 bits are below c; with c at 0x80 or above, when its
  // top bit is set and its low 7 bits are below those of c.
  static Vec lt(Vec v, Byte c) {
    const Vec lowBelow = ~((v & kLow7) + kOnes * (0x80 - (c & 0x7F))) & kHigh;
    return c < 0x80 ? (v & kHigh) | lowBelow : v & lowBelow;
  }
  static Vec gt(Vec v, Byte c) {
    const Vec lowAbove = ((v & kLow7) + kOnes * (0x7F - (c & 0x7F))) & kHigh;
    return c < 0x80 ? ~v & lowAbove : (~v & kHigh) | lowAbove;
  }
  // As unsigned bytes: with c up to 0x80, a byte is below it when its top
  // bit is clear and its low 7 bits are below c; above 0x80, when its top
  // bit is clear or its low 7 bits are below those of c.
  static Vec below(Vec v, Byte c) {
    const Vec lowBelow = ~((v & kLow7) + kOnes * (0x80 - (c & 0x7F))) & kHigh;
    return c < 0x80 ? ~v & lowBelow : (~v & kHigh) | lowBelow;
  }
  static Vec setBits(Vec v, Byte c) { return v | kOnes * c; }

  static Vec bitOr(Vec a, Vec b) { return a | b; }
  static Vec bitAnd(Vec a, Vec b) { return a & b; }
  static Vec andNot(Vec a, Vec b) { return a & ~b; }
  // Each flagged byte c, every other byte zero.
  static Vec bits(Vec flags, Byte c) { return (flags >> 7) * c; }
  // The block one byte on: byte 0 is the last byte of `prev`, byte k byte k - 1 of v.
  static Vec shiftIn(Vec prev, Vec v) { return v << 8 | prev >> 56; }

  // The top bit of byte k becomes bit k.
  static Mask mask(Vec flags) { return ((flags >> 7) * 0x0102040810204080ULL) >> 56; }

  static unsigned popcount(Mask m) {
    m = m - ((m >> 1) & 0x5555555555555555ULL);
    m = (m & 0x3333333333333333ULL) + ((m >> 2) & 0x3333333333333333ULL);
    m = (m + (m >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<unsigned>((m * kOnes) >> 56);
  }
};

}  // namespace base::simd
