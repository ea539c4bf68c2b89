// The escaper's entry points: short plain strings first, then the implementation chosen at first use.
//
// SSE2 is part of x86-64 and NEON of arm64, so those kernels are compiled in;
// the AVX2 kernel is compiled for that target alone (escape_avx2.cpp) and
// chosen when the processor has it. ECHO_NO_SIMD leaves only the
// portable kernel.
#include "json/escape.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "json/escape_kernel.hpp"
#include "json/vector_avx2.hpp"
#include "json/vectors.hpp"

namespace json {
namespace detail {
namespace {

#if defined(BASE_VECTOR_X86)
using Baseline = Sse2;
#elif defined(BASE_VECTOR_NEON)
using Baseline = Neon;
#else
using Baseline = Swar;
#endif

[[gnu::flatten]] char* writePortable(char* out, std::string_view s) {
  return escapeBlocks<Swar>(out, bytesOf(s), s.size());
}
[[gnu::flatten]] std::size_t lengthPortable(std::string_view s) {
  return measureBlocks<Swar>(bytesOf(s), s.size());
}

#ifdef BASE_VECTOR_X86
[[gnu::flatten]] char* writeSse2(char* out, std::string_view s) {
  return escapeBlocks<Sse2>(out, bytesOf(s), s.size());
}
[[gnu::flatten]] std::size_t lengthSse2(std::string_view s) {
  return measureBlocks<Sse2>(bytesOf(s), s.size());
}
#endif

#ifdef BASE_VECTOR_NEON
[[gnu::flatten]] char* writeNeon(char* out, std::string_view s) {
  return escapeBlocks<Neon>(out, bytesOf(s), s.size());
}
[[gnu::flatten]] std::size_t lengthNeon(std::string_view s) {
  return measureBlocks<Neon>(bytesOf(s), s.size());
}
#endif

struct Escapers {
  std::array<Escaper, 3> list;
  std::size_t count = 0;
};

Escapers detect() {
  Escapers e;
  e.list[e.count++] = {"portable", writePortable, lengthPortable};
#ifdef BASE_VECTOR_X86
  e.list[e.count++] = {"sse2", writeSse2, lengthSse2};
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt")) {
    e.list[e.count++] = {"avx2", writeAvx2, lengthAvx2};
  }
#endif
#ifdef BASE_VECTOR_NEON
  e.list[e.count++] = {"neon", writeNeon, lengthNeon};
#endif
  return e;
}

const Escapers& available() {
  static const Escapers e = detect();
  return e;
}

// The selected implementation, for inputs the short path does not take.
[[gnu::noinline]] char* writeEscapedBlocks(char* out, std::string_view s) {
  static const auto write = escapers().back().write;
  return write(out, s);
}

}  // namespace

std::span<const Escaper> escapers() {
  const Escapers& e = available();
  return {e.list.data(), e.count};
}

}  // namespace detail

char* writeEscaped(char* out, std::string_view s) {
  if (s.size() <= detail::kShortPlain &&
      detail::writePlainShort<detail::Baseline>(out, detail::bytesOf(s), s.size())) {
    return out + s.size();
  }
  return detail::writeEscapedBlocks(out, s);
}

std::size_t pieceEnd(std::string_view s, std::size_t want) {
  if (s.size() <= want) return s.size();
  auto continues = [&](std::size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  std::size_t end = want;
  for (int i = 0; i < 3 && continues(end); ++i) --end;
  // Four continuation bytes from there: the cut at `want` follows three.
  return continues(end) ? want : end;
}

std::size_t escapedLength(std::string_view s) {
  static const auto length = detail::escapers().back().length;
  return length(s);
}

}  // namespace json
