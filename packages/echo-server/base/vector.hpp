#pragma once
// The widest vector type this build compiles in without a run-time check,
// and the few things every scan over a vector type needs.
//
// Each vector type (vector_swar, vector_sse2, vector_avx2, vector_neon)
// gives, each in an instruction or a few:
//   Vec, kBlock             a block of bytes in registers
//   kBitsPerByte            byte k of a block is bit k * kBitsPerByte of a Mask
//   load(p), store(d, v)    a block, unaligned; splat(c) c in every byte
//   eq(v, c), lt(v, c), gt(v, c)
//                           flags of the bytes equal to, below or above c,
//                           bytes taken as signed: 80..FF sort below ASCII,
//                           in their usual order among themselves
//   below(v, c)             flags of the bytes below c taken as unsigned
//   setBits(v, c)           each byte of v or'ed with c
//   bitOr, bitAnd, andNot   a | b, a & b and a & ~b of flags
//   bits(flags, c)          c in each flagged byte, zero in the others
//   shiftIn(prev, v)        the block one byte on, prev's last byte first
//   mask(flags)             the Mask of the bytes flagged
//   popcount(m)
// A flag is only as wide as the type makes it (the top bit of a byte in a
// word, the whole byte in a register): it is for the operations above, and
// a byte of data comes from it through bits().
#include <bit>
#include <cstddef>

#include "base/vector_avx2.hpp"
#include "base/vector_neon.hpp"
#include "base/vector_sse2.hpp"
#include "base/vector_swar.hpp"

namespace base::simd {

#if defined(BASE_VECTOR_X86) && defined(__AVX2__)
using Native = Avx2;
#elif defined(BASE_VECTOR_X86)
using Native = Sse2;
#elif defined(BASE_VECTOR_NEON)
using Native = Neon;
#else
using Native = Swar;
#endif

inline const Byte* bytesOf(const char* p) { return reinterpret_cast<const Byte*>(p); }

// The index of the first byte m flags, or V::kBlock when it flags none.
template <class V>
unsigned firstFlagged(Mask m) {
  constexpr unsigned kBits = V::kBlock * V::kBitsPerByte;
  if constexpr (kBits < 64) m |= Mask{1} << kBits;
  return static_cast<unsigned>(std::countr_zero(m)) / V::kBitsPerByte;
}

// Whole bytes, all ones, where a block of up to 32 bytes loaded from
// kLaneEdges + 32 - k has them in its first k.
inline constexpr Byte kLaneEdges[64] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// One byte all ones, at 31: a block loaded from kLastLane + 32 - kBlock has
// it last.
inline constexpr Byte kLastLane[64] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF};

// The first k bytes of a block flagged (k up to V::kBlock), as whole bytes.
template <class V>
typename V::Vec firstBytes(std::size_t k) {
  return V::load(kLaneEdges + 32 - k);
}
// The last byte of a block flagged, as a whole byte.
template <class V>
typename V::Vec lastByte() {
  return V::load(kLastLane + 32 - V::kBlock);
}

}  // namespace base::simd
