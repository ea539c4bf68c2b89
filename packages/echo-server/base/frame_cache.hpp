#pragma once
// Coroutine frames, reused per thread: a request runs a dozen short
// coroutines, and each frame comes from the calling thread's free list of
// its size class instead of the allocator.
//
// Keeps: freed frames of up to kLargest bytes, in classes of kGranule
// bytes, at most kPerClass of each class. Idle: a trim keeps kIdlePerClass
// of each class that went unused since the last trim. A frame freed on
// another thread than the one that made it joins that thread's lists (the
// classes are sizes, not owners).
#include <cstddef>
#include <new>

#include "base/thread_cache.hpp"

namespace base {

class FrameCache final : ThreadCacheBase {
 public:
  static constexpr std::size_t kGranule = 64;
  static constexpr std::size_t kLargest = 1024;
  static constexpr std::size_t kPerClass = 16;
  static constexpr std::size_t kIdlePerClass = 2;

  static void* allocate(std::size_t size) {
    if (size > kLargest) return ::operator new(size);
    FrameCache& c = mine();
    List& l = c.lists_[classOf(size)];
    c.used_ = true;
    if (l.count == 0) return ::operator new(roundUp(size));
    Free* f = l.first;
    l.first = f->next;
    --l.count;
    return f;
  }

  static void deallocate(void* p, std::size_t size) noexcept {
    if (size > kLargest) return ::operator delete(p);
    FrameCache& c = mine();
    List& l = c.lists_[classOf(size)];
    if (l.count == kPerClass) return ::operator delete(p);
    l.first = ::new (p) Free{l.first};
    ++l.count;
  }

 private:
  struct Free {
    Free* next;
  };
  struct List {
    Free* first = nullptr;
    std::size_t count = 0;
  };
  static constexpr std::size_t kClasses = kLargest / kGranule;

  static std::size_t classOf(std::size_t size) { return (size + kGranule - 1) / kGranule - 1; }
  static std::size_t roundUp(std::size_t size) { return (classOf(size) + 1) * kGranule; }
  static FrameCache& mine() {
    static thread_local FrameCache cache;
    return cache;
  }

  FrameCache() { static_assert(std::is_trivially_destructible_v<FrameCache>); }

  void dropAbove(List& l, std::size_t keep) {
    while (l.count > keep) {
      Free* f = l.first;
      l.first = f->next;
      --l.count;
      ::operator delete(f);
    }
  }
  void trimIfUnused() override {
    if (std::exchange(used_, false)) return;
    for (List& l : lists_) dropAbove(l, kIdlePerClass);
  }
  bool aboveIdle() const override {
    for (const List& l : lists_)
      if (l.count > kIdlePerClass) return true;
    return false;
  }
  void release() override {
    for (List& l : lists_) dropAbove(l, 0);
  }

  List lists_[kClasses];
  bool used_ = false;
};

}  // namespace base
