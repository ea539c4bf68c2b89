#pragma once
// The request head's scans, written once over base's vector types: how far
// whole blocks of the usual bytes of a header name, a field value or a
// request-target run, and the header name's case rule a block at a time.
// The parser's byte loops go on from where a scan stops and alone judge the
// byte there, so a scan may stop early, never late. The parser and
// canonicalizeHeaderName() run them on base::simd::Native; the tests run
// each type this build has against the byte loops.
#include <cstddef>

#include "base/vector.hpp"

namespace http::scan {

using base::simd::Byte;

// Flags of the ASCII letters of either case (bytes above 127 are negative
// here, never letters).
template <class V>
typename V::Vec asciiLetters(typename V::Vec x) {
  const auto folded = V::setBits(x, 0x20);
  return V::bitAnd(V::gt(folded, 'a' - 1), V::lt(folded, 'z' + 1));
}

// The bytes each scan stops at. In names all but letters, digits and "-";
// in values control bytes and DEL (HTAB too is left to the byte loop); in a
// path control bytes, space, DEL, "?" and "%"; in the rest of a target
// control bytes, space and DEL.
struct NameStops {
  template <class V>
  static typename V::Vec flags(typename V::Vec x) {
    const auto digit = V::bitAnd(V::gt(x, '0' - 1), V::lt(x, '9' + 1));
    const auto usual = V::bitOr(V::bitOr(asciiLetters<V>(x), digit), V::eq(x, '-'));
    return V::eq(usual, 0);
  }
};
struct ValueStops {
  template <class V>
  static typename V::Vec flags(typename V::Vec x) {
    return V::bitOr(V::below(x, 0x20), V::eq(x, 0x7F));
  }
};
struct TargetStops {
  template <class V>
  static typename V::Vec flags(typename V::Vec x) {
    return V::bitOr(V::below(x, 0x21), V::eq(x, 0x7F));
  }
};
struct PathStops {
  template <class V>
  static typename V::Vec flags(typename V::Vec x) {
    return V::bitOr(TargetStops::flags<V>(x), V::bitOr(V::eq(x, '?'), V::eq(x, '%')));
  }
};

// From i, a block at a time while a whole block lies before `end`: the
// first byte Stops flags, or where fewer than a block's bytes are left.
template <class V, class Stops>
size_t skip(const char* data, size_t i, size_t end) {
  for (unsigned n = V::kBlock; n == V::kBlock && i + V::kBlock <= end; i += n)
    n = base::simd::firstFlagged<V>(
        V::mask(Stops::template flags<V>(V::load(base::simd::bytesOf(data + i)))));
  return i;
}

// canonicalizeHeaderName() on whole blocks: letters after a dash, or first,
// upper-cased and all others lower-cased by setting or clearing their 0x20
// bit; a block may start before the name's end and run to `room`, and its
// bytes past the name are put back as they were. Returns how far it went:
// the byte loop finishes the name from there.
template <class V>
size_t canonicalizeBlocks(char* p, size_t n, size_t room) {
  constexpr unsigned B = V::kBlock;
  auto dashBefore = base::simd::lastByte<V>();  // the first letter starts a word
  size_t i = 0;
  for (; i < n && i + B <= room; i += B) {
    const auto x = V::load(base::simd::bytesOf(p + i));
    const auto letter = asciiLetters<V>(x);
    const auto dash = V::eq(x, '-');
    const auto starts = V::bitAnd(V::shiftIn(dashBefore, dash), letter);
    auto out = V::andNot(V::bitOr(x, V::bits(letter, 0x20)), V::bits(starts, 0x20));
    if (n - i < B) {
      const auto inName = base::simd::firstBytes<V>(n - i);
      out = V::bitOr(V::bitAnd(inName, out), V::andNot(x, inName));
    }
    V::store(p + i, out);
    dashBefore = dash;
  }
  return i;
}

}  // namespace http::scan
