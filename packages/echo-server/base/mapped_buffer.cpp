// Body memory: the allocator for small buffers, mappings for large ones, and
// the pool that recycles mappings briefly before unmapping them.
#include "base/mapped_buffer.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/thread_cache.hpp"
#include "os/os.hpp"

namespace base {
namespace {

// Buffers from this size on get a mapping of their own.
constexpr size_t kMapThreshold = 256 << 10;
// A buffer from the allocator, owned.
class HeapBlock {
 public:
  HeapBlock() = default;
  HeapBlock(char* data, size_t size) : data_(data), size_(size) {}
  HeapBlock(HeapBlock&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  HeapBlock& operator=(HeapBlock&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  ~HeapBlock() { std::free(data_); }

  size_t size() const { return size_; }
  char* release() {
    size_ = 0;
    return std::exchange(data_, nullptr);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

size_t blockBytes(const HeapBlock& b) { return b.size(); }

// One small buffer per thread, the larger one given back, is kept for the
// next body, so a stream of small bodies does not take a trip through the
// allocator each.
thread_local ThreadCache<HeapBlock, CacheLimits{.most = 64 << 10, .idleMost = 16 << 10}, blockBytes>
    bodyBuffers;

}  // namespace

MappingPool::~MappingPool() {
  for (const Entry& e : entries_) os::unmapPages(e.p, e.size);
}

void* MappingPool::take(size_t n, size_t& size) {
  std::lock_guard lock(mutex_);
  auto best = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->size >= n && it->size / 4 <= n && (best == entries_.end() || it->size < best->size)) best = it;
  if (best == entries_.end()) return nullptr;
  void* p = best->p;
  size = best->size;
  held_ -= size;
  entries_.erase(best);
  empty_.store(entries_.empty(), std::memory_order_relaxed);
  return p;
}

void MappingPool::give(void* p, size_t size) {
  if (size > capacity_) {
    os::unmapPages(p, size);
    return;
  }
  std::lock_guard lock(mutex_);
  size_t dropped = 0;
  while (held_ + size > capacity_) {
    os::unmapPages(entries_[dropped].p, entries_[dropped].size);
    held_ -= entries_[dropped].size;
    ++dropped;
  }
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(dropped));
  entries_.push_back({p, size, Clock::now()});
  held_ += size;
  empty_.store(false, std::memory_order_relaxed);
}

void MappingPool::trim(Clock::time_point now) {
  if (empty_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mutex_);
  size_t stale = 0;
  while (stale < entries_.size() && now - entries_[stale].since >= kKeepFor) {
    os::unmapPages(entries_[stale].p, entries_[stale].size);
    held_ -= entries_[stale].size;
    ++stale;
  }
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(stale));
  empty_.store(entries_.empty(), std::memory_order_relaxed);
}

bool MappedBuffer::grow(size_t n) {
  if (n <= size_) return true;
  if (n < kMapThreshold && !mapped_) {
    if (!data_) {
      HeapBlock kept = bodyBuffers.take(n);
      if (kept.size() != 0) {
        size_ = kept.size();
        data_ = kept.release();
        return true;
      }
    }
    void* p = std::realloc(data_, n);
    if (!p) return false;
    data_ = static_cast<char*>(p);
    size_ = n;
    return true;
  }
  size_t recycled = 0;
  if (void* p = pool_ ? pool_->take(n, recycled) : nullptr) {
    if (size_) std::memcpy(p, data_, size_);
    release();
    data_ = static_cast<char*>(p);
    size_ = recycled;
    mapped_ = true;
    return true;
  }
  void* p;
  if (mapped_) {
    p = os::remapPages(data_, size_, n);
    if (!p) return false;
  } else {
    p = os::mapPages(n);
    if (!p) return false;
    if (size_) std::memcpy(p, data_, size_);
    std::free(data_);
    mapped_ = true;
  }
  data_ = static_cast<char*>(p);
  size_ = n;
  return true;
}

void MappedBuffer::release() {
  if (mapped_) {
    if (pool_)
      pool_->give(data_, size_);
    else
      os::unmapPages(data_, size_);
    return;
  }
  if (data_) bodyBuffers.give(HeapBlock(data_, size_));
}

void MappedBuffer::reset() {
  release();
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

void MappedBuffer::swap(MappedBuffer& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(mapped_, other.mapped_);
}

}  // namespace base
