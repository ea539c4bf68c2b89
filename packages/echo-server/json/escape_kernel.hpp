#pragma once
// The escaping algorithm, written once over the few operations of a vector type.
//
// The input is read in blocks of B = V::kBlock bytes (8 in a 64-bit word on
// the portable path, 16 with SSE2 or NEON, 32 with AVX2), and each block
// becomes a few bit masks with one bit per byte: ASCII bytes to escape, bytes
// >= 0x80 that are not part of a valid sequence, and first bytes of
// U+2028/U+2029. UTF-8 is validated on those masks for the whole block at
// once: a lead byte is valid when the right number of continuation bytes
// follows it (and its second byte is in the narrower range Unicode table 3-7
// gives E0, ED, F0 and F4); every other byte >= 0x80 that no valid sequence
// covers is invalid. So a block never needs more than its own bytes, a block
// ends before a lead byte in its last three positions, and the next block
// starts there.
//
// A block with nothing to escape is copied with one store (two blocks per
// round in plain text). Otherwise the set bits are walked in order: the plain
// bytes before each escape are copied with one B-byte store (running past
// them; the next write lands on the excess), and the escape with one 8-byte
// store from a table. A vector type may instead expand a whole block whose
// escapes are two or more two-character ones, as in JSON text (AVX2 does,
// with byte shuffles).
//
// Writes go through a raw pointer into room the caller made beforehand (six
// bytes per input byte and a block more), so nothing is checked as it goes.
// The last bytes of the input (fewer than 2B) are copied into a zeroed buffer
// first, so no load reads past the input; a zero byte after the end is not a
// continuation byte, exactly as the end of the input. The length classifies
// the same blocks and adds up what each escape adds, writing nothing.
//
// A vector type V, one of base's (base/vector.hpp), gives, each in an instruction or a few:
//   Vec, kBlock             a block of bytes in registers
//   kBitsPerByte            byte k of a block is bit k * kBitsPerByte of a Mask
//   load(p), store(d, v)    a block, unaligned
//   eq(v, c), lt(v, c), gt(v, c)
//                           flags of the bytes equal to, below or above c,
//                           bytes taken as signed: 80..FF sort below ASCII,
//                           in their usual order among themselves
//   setBits(v, c)           each byte of v or'ed with c
//   bitOr, bitAnd, andNot   a | b, a & b and a & ~b of flags
//   mask(flags)             the Mask of the bytes flagged
//   popcount(m)
// and may give Narrower (the type for inputs shorter than a block),
// loadHalves and storeHalves (two 8-byte pieces in one 16-byte vector) and
// writeTwoChar (see writeBlock).
//
// Vectors wider than the baseline's cannot be passed between functions
// compiled for different targets, so every function here that holds a vector
// is compiled for the target JSON_KERNEL_TARGET names; a file compiling the
// kernel for a target beyond the baseline defines it before including this
// header. The functions have internal linkage, so no file's copy stands in
// for another's.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "json/escape.hpp"
#include "json/vectors.hpp"

#ifndef JSON_KERNEL_TARGET
#define JSON_KERNEL_TARGET
#endif

namespace json::detail {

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
inline constexpr std::array<Escape, 256> kEscapes = makeEscapes();

// Indexed by the low bit of the third byte: E2 80 A8 and E2 80 A9.
inline constexpr Escape kLineSeparators[2] = {escapeText("\\u2028"), escapeText("\\u2029")};

namespace {

constexpr Mask lowBits(unsigned n) { return n >= 64 ? ~Mask{0} : (Mask{1} << n) - 1; }

inline const Byte* bytesOf(std::string_view s) { return reinterpret_cast<const Byte*>(s.data()); }

// Header names and values are mostly short and plain: up to this size an
// input is first checked whole, and if nothing needs escaping its length is
// its size.
constexpr std::size_t kShortInput = 64;

// Most strings of a document are short and plain (methods, header names and
// values, paths): up to this size they are checked and copied with two
// overlapping loads and stores, before any block machinery is set up.
constexpr std::size_t kShortPlain = 32;

// ---- classifying ------------------------------------------------------------------

// The bytes the ASCII rule does not copy: controls, '"', '\\', '<', '>', '&',
// and every byte >= 0x80.
template <class V>
JSON_KERNEL_TARGET inline typename V::Vec specialFlags(typename V::Vec v) {
  auto f = V::lt(v, 0x20);                           // controls, and 80..FF
  f = V::bitOr(f, V::eq(V::setBits(v, 0x04), '&'));  // " (22) and & (26)
  f = V::bitOr(f, V::eq(V::setBits(v, 0x02), '>'));  // < (3C) and > (3E)
  return V::bitOr(f, V::eq(v, '\\'));
}

template <class V>
JSON_KERNEL_TARGET inline Mask special(const Byte* p) {
  return V::mask(specialFlags<V>(V::load(p)));
}

// Escapes written with two characters: \" \\ \b \t \n \f \r.
template <class V>
JSON_KERNEL_TARGET inline Mask twoChar(const Byte* p) {
  const auto v = V::load(p);
  const auto controls =
      V::andNot(V::andNot(V::gt(v, 0x07), V::gt(v, 0x0D)), V::eq(v, 0x0B));  // 08..0D but 0B
  return V::mask(V::bitOr(controls, V::bitOr(V::eq(v, '"'), V::eq(v, '\\'))));
}

template <class V>
JSON_KERNEL_TARGET inline void copy(char* d, const Byte* p) {
  V::store(d, V::load(p));
}

// Is every byte of [p, p + n), n < 8, copied by the ASCII rule? Four bytes
// from each end fill one word.
JSON_KERNEL_TARGET inline bool plainBelow8(const Byte* p, std::size_t n) {
  if (n >= 4) {
    std::uint32_t a;
    std::uint32_t b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return specialFlags<Swar>(a | std::uint64_t{b} << 32) == 0;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (kEscapes[p[i]].size != 0) return false;
  }
  return true;
}

// Is every byte of [p, p + n) copied by the ASCII rule? Blocks at 0, B,
// 2B... and one ending at the end cover the input; inputs shorter than a
// block go to narrower blocks.
template <class V>
JSON_KERNEL_TARGET inline bool isPlain(const Byte* p, std::size_t n) {
  if (n >= V::kBlock) {
    Mask s = special<V>(p + n - V::kBlock);
    for (std::size_t at = 0; at + V::kBlock < n; at += V::kBlock) s |= special<V>(p + at);
    return s == 0;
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

// Classifies the block at p. `special` is special<V>(p) limited to the
// block's bytes, and nonzero. If `last`, no input follows the block: `size`
// bytes are real and the rest are zeros; otherwise size == V::kBlock.
template <class V>
JSON_KERNEL_TARGET inline Block classify(const Byte* p, Mask special, unsigned size, bool last) {
  constexpr unsigned S = V::kBitsPerByte;
  Block b{special, 0, 0, size};
  const auto v = V::load(p);
  const Mask high = V::mask(V::lt(v, 0));
  if (high == 0) return b;
  b.esc = special & ~high;

  // "Above C1" holds for every ASCII byte as well, and so does "above DF":
  // each range below drops them.
  const auto aboveC1 = V::gt(v, 0xC1);
  const auto aboveDF = V::gt(v, 0xDF);
  const auto aboveEF = V::gt(v, 0xEF);
  const Mask lead2 = V::mask(V::andNot(aboveC1, aboveDF));         // C2..DF
  const Mask lead3 = V::mask(V::andNot(aboveDF, aboveEF));         // E0..EF
  const Mask lead4 = V::mask(V::andNot(aboveEF, V::gt(v, 0xF4)));  // F0..F4
  const Mask cont = V::mask(V::lt(v, 0xC0));                       // 80..BF
  // Bit k: byte k + i is a continuation byte (none past the block).
  const Mask next1 = cont >> S;
  const Mask next2 = cont >> 2 * S;
  const Mask next3 = cont >> 3 * S;
  Mask badSecond = 0;
  const auto narrow = V::bitOr(V::eq(V::setBits(v, 0x10), 0xF0), V::bitOr(V::eq(v, 0xED), V::eq(v, 0xF4)));
  if (V::mask(narrow) != 0) {
    // E0 takes A0..BF second, ED 80..9F, F0 90..BF and F4 80..8F.
    const Mask below90 = V::mask(V::lt(v, 0x90));  // 80..8F
    const Mask belowA0 = V::mask(V::lt(v, 0xA0));  // 80..9F
    badSecond =
        (V::mask(V::eq(v, 0xE0)) & (belowA0 >> S)) | (V::mask(V::eq(v, 0xED)) & ((cont & ~belowA0) >> S)) |
        (V::mask(V::eq(v, 0xF0)) & (below90 >> S)) | (V::mask(V::eq(v, 0xF4)) & ((cont & ~below90) >> S));
  }
  const Mask ok2 = lead2 & next1;
  const Mask ok3 = lead3 & next1 & next2 & ~badSecond;
  const Mask ok4 = lead4 & next1 & next2 & next3 & ~badSecond;
  const Mask covered = ok2 | ok3 | ok4 | (ok2 | ok3 | ok4) << S | (ok3 | ok4) << 2 * S | ok4 << 3 * S;
  b.bad = high & ~covered;
  const Mask e2 = V::mask(V::eq(v, 0xE2));
  if (e2 != 0) {
    const Mask x80 = V::mask(V::eq(v, 0x80));
    const Mask a8a9 = V::mask(V::eq(V::setBits(v, 0x01), 0xA9));
    b.sep = e2 & (x80 >> S) & (a8a9 >> 2 * S);
  }

  if (!last) {
    // A sequence that may run past the block goes whole to the next block.
    const Mask cut = (lead2 | lead3 | lead4) & (lowBits(3 * S) << S * (V::kBlock - 3));
    if (cut != 0) {
      b.size = static_cast<unsigned>(std::countr_zero(cut)) / S;
      const Mask keep = lowBits(b.size * S);
      b.esc &= keep;
      b.bad &= keep;
      b.sep &= keep;
    }
  }
  return b;
}

// ---- writing and counting a block ----------------------------------------------------

// Writes the escapes of the block at p, and the plain bytes between them, by
// walking the set bits in order. `kSeparators` says whether U+2028/U+2029 can
// be among them.
template <class V, bool kSeparators>
JSON_KERNEL_TARGET inline char* walkBlock(char* d, const Byte* p, const Block& b) {
  Mask events = b.esc | b.bad | b.sep;
  unsigned from = 0;
  while (events != 0) {
    const unsigned at = static_cast<unsigned>(std::countr_zero(events)) / V::kBitsPerByte;
    events &= events - 1;
    copy<V>(d, p + from);  // the plain bytes before the escape, and some after
    d += at - from;
    const Escape* e = &kEscapes[p[at]];
    from = at + 1;
    if (kSeparators && ((b.sep >> (at * V::kBitsPerByte)) & 1)) {
      e = &kLineSeparators[p[at + 2] & 1];
      from = at + 3;
    }
    std::memcpy(d, e, sizeof *e);
    d += e->size;
  }
  copy<V>(d, p + from);
  return d + (b.size - from);
}

// Writes the escaped form of the block at p to d and returns the new end. The
// block and the V::kBlock bytes after it must be readable; d needs room for
// 7 * V::kBlock bytes.
template <class V>
JSON_KERNEL_TARGET inline char* writeBlock(char* d, const Byte* p, const Block& b) {
  if (b.sep != 0) return walkBlock<V, true>(d, p, b);
  if constexpr (requires { V::writeTwoChar(d, p, b.esc); }) {
    // Many escapes of two characters, as in JSON text: expanding the whole
    // block costs less than walking them.
    if (b.size == V::kBlock && b.bad == 0 && V::popcount(b.esc) >= 2 && (b.esc & ~twoChar<V>(p)) == 0) {
      return V::writeTwoChar(d, p, b.esc);
    }
  }
  return walkBlock<V, false>(d, p, b);
}

// What the escapes of a block add to the length of the input.
template <class V>
JSON_KERNEL_TARGET inline std::size_t extraLength(const Byte* p, const Block& b) {
  std::size_t extra = 0;
  if (b.esc != 0) extra += V::popcount(b.esc) + 4 * V::popcount(b.esc & ~twoChar<V>(p));  // 2 or 6 bytes
  if ((b.bad | b.sep) != 0) extra += 5 * V::popcount(b.bad) + 3 * V::popcount(b.sep);     // 6 for 1 or 3
  return extra;
}

// ---- the end of the input --------------------------------------------------------------

// The block at q, `left` bytes before the end of the input, in a zero-padded
// copy of the input's last bytes; a block with nothing to escape comes with
// empty masks.
template <class V>
JSON_KERNEL_TARGET inline Block endBlock(const Byte* q, unsigned left) {
  const bool last = left <= V::kBlock;
  const unsigned size = last ? left : V::kBlock;
  const Mask s = special<V>(q) & lowBits(size * V::kBitsPerByte);
  return s == 0 ? Block{0, 0, 0, size} : classify<V>(q, s, size, last);
}

// Writes the escaped form of the last `rest` bytes of the input, rest < 2B,
// from a zero-padded copy so that no load reads past the input. d needs room
// for 6 * rest + 2B bytes.
template <class V>
JSON_KERNEL_TARGET inline char* writeEnd(char* d, const Byte* p, unsigned rest) {
  alignas(32) Byte buf[4 * V::kBlock] = {};
  std::memcpy(buf, p, rest);
  for (unsigned at = 0; at < rest;) {
    const Block b = endBlock<V>(buf + at, rest - at);
    d = writeBlock<V>(d, buf + at, b);
    at += b.size;
  }
  return d;
}

// What the escapes of the last `rest` bytes of the input add, rest < 2B.
template <class V>
JSON_KERNEL_TARGET inline std::size_t endExtraLength(const Byte* p, unsigned rest) {
  alignas(32) Byte buf[4 * V::kBlock] = {};
  std::memcpy(buf, p, rest);
  std::size_t extra = 0;
  for (unsigned at = 0; at < rest;) {
    const Block b = endBlock<V>(buf + at, rest - at);
    extra += extraLength<V>(buf + at, b);
    at += b.size;
  }
  return extra;
}

// ---- whole inputs ----------------------------------------------------------------------

// Writes the escaped form of [p, p + n) at d, which has escapedRoom(n)
// bytes of room: a block starts with at most 6 bytes written per byte before
// it and needs 7 * B, the end at most 6 * rest + 2B.
template <class V>
JSON_KERNEL_TARGET inline char* escapeBlocks(char* d, const Byte* p, std::size_t n) {
  constexpr unsigned B = V::kBlock;
  static_assert(2 * B <= escapedRoom(0));
  const Byte* const end = p + n;
  while (end - p >= 2 * B) {
    const Mask s = special<V>(p);
    if (s == 0) {
      copy<V>(d, p);
      if (special<V>(p + B) == 0) {
        copy<V>(d + B, p + B);
        d += 2 * B;
        p += 2 * B;
      } else {
        d += B;
        p += B;
      }
      continue;
    }
    const Block b = classify<V>(p, s, B, false);
    d = writeBlock<V>(d, p, b);
    p += b.size;
  }
  if (p != end) d = writeEnd<V>(d, p, static_cast<unsigned>(end - p));
  return d;
}

// The size of the escaped form of [p, p + n).
template <class V>
JSON_KERNEL_TARGET inline std::size_t measureBlocks(const Byte* p, std::size_t n) {
  constexpr unsigned B = V::kBlock;
  if (n < kShortInput && isPlain<V>(p, n)) return n;
  const Byte* const end = p + n;
  std::size_t extra = 0;
  while (end - p >= 2 * B) {
    const Mask s = special<V>(p);
    if (s == 0) {
      p += B;
      continue;
    }
    const Block b = classify<V>(p, s, B, false);
    extra += extraLength<V>(p, b);
    p += b.size;
  }
  if (p != end) extra += endExtraLength<V>(p, static_cast<unsigned>(end - p));
  return n + extra;
}

// Copies [p, p + n), n <= kShortPlain, to d and returns true if no byte of it
// is escaped; d has escapedRoom(n) bytes of room. Two loads, one from each
// end, cover the input; they overlap when it is shorter than both.
template <class V>
JSON_KERNEL_TARGET inline bool writePlainShort(char* d, const Byte* p, std::size_t n) {
  if constexpr (requires { &V::loadHalves; }) {
    static_assert(V::kBlock == 16);
    if (n >= 16) {
      const auto a = V::load(p);
      const auto b = V::load(p + n - 16);
      if (V::mask(V::bitOr(specialFlags<V>(a), specialFlags<V>(b))) != 0) return false;
      V::store(d, a);
      V::store(d + n - 16, b);
      return true;
    }
    if (n >= 8) {
      const auto v = V::loadHalves(p, p + n - 8);
      if (V::mask(specialFlags<V>(v)) != 0) return false;
      V::storeHalves(d, d + n - 8, v);
      return true;
    }
  } else if (n >= 8) {
    if (!isPlain<V>(p, n)) return false;
    std::memcpy(d, p, n);
    return true;
  }
  if (n >= 4) {
    std::uint32_t a;
    std::uint32_t b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    const std::uint64_t word = a | std::uint64_t{b} << 32;
    // A vector compare costs fewer instructions than the word's bit tricks.
    if constexpr (requires { V::fromWord(word); }) {
      if (V::mask(specialFlags<V>(V::fromWord(word))) != 0) return false;
    } else if (specialFlags<Swar>(word) != 0) {
      return false;
    }
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
    return true;
  }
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

}  // namespace
}  // namespace json::detail
