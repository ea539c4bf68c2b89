#pragma once
// Writing into room made beforehand: a Cursor that knows where the room ends
// and checks every write against it in builds with assertions, and a Tally
// that counts what the same writes take, so the room can be sized by the
// very code that fills it.
#include <cassert>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>

namespace base {

// Room for the decimal form of any value of type I, sign included.
template <std::integral I>
constexpr std::size_t kDecimalRoom = std::numeric_limits<I>::digits10 + 1 + std::is_signed_v<I>;

// The number of digits in the decimal form of n.
constexpr std::size_t decimalDigits(std::uint64_t n) {
  std::size_t digits = 1;
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

class Cursor {
 public:
  Cursor(char* begin, std::size_t room) : p_(begin), end_(begin + room) {}

  char* position() const { return p_; }
  std::size_t room() const { return static_cast<std::size_t>(end_ - p_); }

  // Most pieces written are short: up to 32 bytes they take two loads and
  // two stores, which costs less than a call to memcpy (and folds to one
  // copy when the size is known when compiled).
  void put(std::string_view s) {
    fits(s.size());
    const char* src = s.data();
    const std::size_t n = s.size();
    if (n > 32) {
      std::memcpy(p_, src, n);
    } else if (n >= 16) {
      std::memcpy(p_, src, 16);
      std::memcpy(p_ + n - 16, src + n - 16, 16);
    } else if (n >= 8) {
      std::memcpy(p_, src, 8);
      std::memcpy(p_ + n - 8, src + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(p_, src, 4);
      std::memcpy(p_ + n - 4, src + n - 4, 4);
    } else if (n != 0) {
      p_[0] = src[0];
      p_[n / 2] = src[n / 2];
      p_[n - 1] = src[n - 1];
    }
    p_ += n;
  }

  void put(char c) {
    fits(1);
    *p_++ = c;
  }

  template <std::integral I>
  void decimal(I n) {
    const std::to_chars_result r = std::to_chars(p_, end_, n);
    assert(r.ec == std::errc{} && "a number written past the room made for it");
    p_ = r.ptr;
  }

  // For a writer with a room rule of its own: claims `n` bytes at the
  // position, anywhere in which it may write, and then moves the cursor to
  // the end of what it wrote.
  char* claim(std::size_t n) {
    fits(n);
    return p_;
  }
  void advanceTo(char* end) {
    assert(end >= p_ && end <= end_ && "a write ended outside the room it claimed");
    p_ = end;
  }

 private:
  void fits([[maybe_unused]] std::size_t n) const {
    assert(n <= room() && "a write past the room made for it");
  }

  char* p_;
  char* end_;
};

// Counts the bytes the same calls on a Cursor would write.
class Tally {
 public:
  std::size_t total() const { return total_; }
  void put(std::string_view s) { total_ += s.size(); }
  void put(char) { ++total_; }
  void decimal(std::uint64_t n) { total_ += decimalDigits(n); }

 private:
  std::size_t total_ = 0;
};

}  // namespace base
