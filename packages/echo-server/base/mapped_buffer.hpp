#pragma once
// Memory for held bodies: small buffers from the allocator (one kept per
// thread for the next body), large ones as mappings of their own, which are
// recycled for a moment and then given back.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

namespace base {

// Mappings that finished bodies gave back, shared by all threads. The next
// large body takes one whose pages are already there: faulting in fresh
// pages costs several times what reading the body into them does. A mapping
// idle for a second goes back to the system, so a quiet server shrinks
// back to its start-up size.
class MappingPool {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kDefaultCapacity = 32 << 20;
  static constexpr std::chrono::seconds kKeepFor{1};

  explicit MappingPool(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  ~MappingPool();
  MappingPool(const MappingPool&) = delete;
  MappingPool& operator=(const MappingPool&) = delete;

  // The smallest held mapping of at least `n` bytes, if one is no larger
  // than four times that; sets `size` to its length. nullptr when none is.
  void* take(size_t n, size_t& size);
  // Keeps a mapping for reuse, making room by unmapping the oldest; one
  // larger than the whole pool is unmapped at once.
  void give(void* p, size_t size);
  // Unmaps the mappings given back before `now - kKeepFor`.
  void trim(Clock::time_point now);
  // Whether any mapping is held for reuse (trim() has work to do later).
  bool holdsAny() const { return !empty_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    void* p;
    size_t size;
    Clock::time_point since;
  };

  std::mutex mutex_;
  std::vector<Entry> entries_;  // oldest first
  size_t held_ = 0;
  std::atomic<bool> empty_{true};  // lets trim() skip the lock while nothing is held
  const size_t capacity_;
};

// Memory for one body.
class MappedBuffer {
 public:
  MappedBuffer() = default;
  ~MappedBuffer() { reset(); }
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;

  // Where large buffers come from and go back to; without one, they are
  // mapped and unmapped each time.
  void usePool(MappingPool* pool) { pool_ = pool; }

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  // Makes room for at least `n` bytes, keeping the contents; size() may end
  // above `n` when a recycled mapping is used. False when the system has no
  // memory for it.
  bool grow(size_t n);
  void reset();
  // Exchanges the memory; each keeps its pool.
  void swap(MappedBuffer& other) noexcept;

 private:
  void release();

  MappingPool* pool_ = nullptr;
  char* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
};

}  // namespace base
