#pragma once
// Shared helpers of the fuzz targets: a property check that stops the run
// with a readable message, and the split schedule used to feed incremental
// parsers in pieces.
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Stops the run when `cond` is false. libFuzzer saves the input that got
// here, and the message says which property broke.
#define FUZZ_CHECK(cond, msg)                                                                             \
  do {                                                                                                    \
    if (!(cond)) {                                                                                        \
      std::fprintf(stderr, "\nPROPERTY VIOLATED at %s:%d: %s\n  (%s)\n", __FILE__, __LINE__, msg, #cond); \
      std::fflush(stderr);                                                                                \
      __builtin_trap();                                                                                   \
    }                                                                                                     \
  } while (0)

namespace fuzz {

// Piece lengths for feeding an input in parts, driven by a one-byte seed:
// seed 0 gives single bytes, otherwise lengths of 1..(seed % 32 + 1) drawn
// from a small generator, so every seed gives a different but repeatable cut.
class Splitter {
 public:
  explicit Splitter(uint8_t seed) : max_(seed % 32u + 1u), state_(0x9E3779B97F4A7C15ULL ^ seed) {}

  size_t next() {
    if (max_ == 1) return 1;
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<size_t>(state_ % max_) + 1;
  }

 private:
  uint64_t max_;
  uint64_t state_;
};

}  // namespace fuzz
