#pragma once
// Per-thread caches: a slot that lends objects and takes them back within
// its limits, and the idle trim that gives back what is above them.
//
// Every thread-local store of the server is a ThreadCache, so what a thread
// holds between requests is the sum of this table:
//
// clang-format off
// Cache           File                        Keeps                         At most            Idle
// fieldVectors    protocol/header.cpp         field vectors of header maps  2 of <= 64 fields  the same
// leadingMemo     protocol/head_format.cpp    the last head's leading part  12 KiB             the same
// FrameCache      base/frame_cache.hpp        coroutine frames, by size     16 a class, <= 1 KiB 2 a class
// writerSpace     server/response_writer.cpp  a reply's head and buffer     8 KiB + 4 KiB      the same
// discardSpace    server/body.cpp             room for bytes thrown away    16 KiB             the same
// bodyBuffers     base/mapped_buffer.cpp      a small body's buffer         1 of <= 64 KiB     1 of <= 16 KiB
// echoScratch     echo/handler.cpp            an echo record's storage      64 KiB             16 KiB
// documentSpace   echo/handler.cpp            room for echo documents       1 of <= 256 KiB    1 of <= 16 KiB
// clang-format on
//
// (The Date line's text, 32 bytes in server/date.cpp, is a value remade
// when the second changes, not a store of objects. A worker's read
// buffers are the worker's own, server/worker.hpp.)
//
// A worker calls trimIdleThreadCaches() about once a second while any cache
// holds more than its idle column (threadCachesAboveIdle()): a cache nobody
// used since the call before is trimmed to that column, so a quiet server
// shrinks back to little more than its start-up size and then stops asking.
//
// The one rule: an object lent in place (borrow()) goes back before the
// borrower's next co_await, since another coroutine of the thread may run
// during the wait and borrow the same object. An object that has to outlive
// a wait is moved out with take() and given back with give(); while it is
// out the slot is empty, and others get a fresh object. Builds with
// assertions check the rule: borrowing an object already lent fails, and so
// does a trim (which runs only between waits) while any borrow is open.
//
// A thread that used the caches empties them with releaseThreadCaches()
// before it ends: the caches have no destructors, on purpose. Where thread
// locals are emulated (mingw-w64), a thread's thread-local storage is freed
// before the C++ destructors of its thread_local objects run, so any such
// destructor would write into freed heap memory. The caches keep their
// objects in raw storage instead, and every ThreadCache checks at compile
// time that it is trivially destructible.
#include <cassert>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace base {

// The bounds of one cache, counted in its measure (bytes held, or a count
// where the table says so).
struct CacheLimits {
  std::size_t slots = 1;      // objects kept at most
  std::size_t most = 0;       // an object measuring more is dropped, not kept
  std::size_t idleSlots = 1;  // objects kept through an idle trim
  std::size_t idleMost = 0;   // the most each of those may measure
};

// The calling thread's caches, listed for the idle trim and the release. A
// cache must be thread_local: it joins the list of the thread that
// constructs it, and stays on it until the thread ends.
class ThreadCacheBase {
 public:
  ThreadCacheBase(const ThreadCacheBase&) = delete;
  ThreadCacheBase& operator=(const ThreadCacheBase&) = delete;

  // Trims each cache of the calling thread that was unused since the last
  // call to what it keeps while idle.
  static void trimIdle() {
#ifndef NDEBUG
    assert(borrowed_ == 0 && "an object borrowed in place is still lent across a wait");
#endif
    for (ThreadCacheBase* c = first_; c != nullptr; c = c->next_) c->trimIfUnused();
  }

  // Whether any cache of the calling thread keeps more than it keeps while
  // idle: a trim would give something back.
  static bool anyAboveIdle() {
    for (ThreadCacheBase* c = first_; c != nullptr; c = c->next_)
      if (c->aboveIdle()) return true;
    return false;
  }

  // Destroys every object the calling thread's caches keep.
  static void releaseAll() {
#ifndef NDEBUG
    assert(borrowed_ == 0 && "an object borrowed in place is still lent at the release");
#endif
    for (ThreadCacheBase* c = first_; c != nullptr; c = c->next_) c->release();
  }

 protected:
  ThreadCacheBase() : next_(first_) { first_ = this; }

  virtual void trimIfUnused() = 0;
  virtual bool aboveIdle() const = 0;
  virtual void release() = 0;

#ifndef NDEBUG
  static inline thread_local std::size_t borrowed_ = 0;  // leases open on this thread
#endif

 private:
  static inline thread_local ThreadCacheBase* first_ = nullptr;
  ThreadCacheBase* next_;
};

// Gives back what each idle cache of the calling thread holds above its
// idle bounds.
inline void trimIdleThreadCaches() { ThreadCacheBase::trimIdle(); }

// Whether trimIdleThreadCaches() has anything left to give back, now or
// once the caches used since the last trim have been unused for a period.
inline bool threadCachesAboveIdle() { return ThreadCacheBase::anyAboveIdle(); }

// Empties the calling thread's caches; a thread that used them calls this
// before it ends. They stay usable, and start empty.
inline void releaseThreadCaches() { ThreadCacheBase::releaseAll(); }

// Up to kLimits.slots objects of type T, measured by kMeasure. T is
// default-constructible (the empty object a miss gives) and movable; an
// object measuring 0 holds nothing worth keeping.
template <class T, CacheLimits kLimits, std::size_t (*kMeasure)(const T&)>
class ThreadCache final : ThreadCacheBase {
  static_assert(kLimits.slots >= 1 && kLimits.idleSlots <= kLimits.slots && kLimits.idleMost <= kLimits.most);

 public:
  ThreadCache() { static_assert(std::is_trivially_destructible_v<ThreadCache>); }

  // Moves out the object given back last if it measures at least `atLeast`;
  // otherwise an empty T, and the kept object stays. The object may be held
  // across waits.
  T take(std::size_t atLeast = 0) {
    assertNotLent();
    used_ = true;
    if (count_ == 0 || kMeasure(slot(count_ - 1)) < atLeast) return T{};
    T object = std::move(slot(count_ - 1));
    drop(--count_);
    return object;
  }

  // Keeps `object` as it is (the giver clears it) if it is within the limit.
  // With every slot full, it replaces the one given back last if it is the
  // larger. What is not kept is destroyed.
  void give(T object) {
    assertNotLent();
    used_ = true;
    const std::size_t size = kMeasure(object);
    if (size == 0 || size > kLimits.most) return;
    if (count_ < kLimits.slots) {
      ::new (address(count_++)) T(std::move(object));
    } else if (size > kMeasure(slot(count_ - 1))) {
      slot(count_ - 1) = std::move(object);
    }
  }

  // The cache's object lent in place until the lease ends, which must be
  // before the borrower's next wait; if it grew beyond the limit, it is
  // dropped then. For caches of one slot.
  class Lease {
   public:
    explicit Lease(ThreadCache& cache) : cache_(cache), object_(cache.lend()) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { cache_.giveBack(); }
    T& operator*() const { return object_; }
    T* operator->() const { return &object_; }

   private:
    ThreadCache& cache_;
    T& object_;
  };

  Lease borrow() requires(kLimits.slots == 1) { return Lease(*this); }

 private:
  void assertNotLent() const {
#ifndef NDEBUG
    assert(!lent_ && "an object borrowed in place was taken or replaced");
#endif
  }

  T& lend() {
#ifndef NDEBUG
    assert(!lent_ && "borrowed twice: a lease was held across a wait");
    lent_ = true;
    ++borrowed_;
#endif
    used_ = true;
    if (count_ == 0) ::new (address(count_++)) T();
    return slot(0);
  }

  void giveBack() {
#ifndef NDEBUG
    lent_ = false;
    --borrowed_;
#endif
    if (kMeasure(slot(0)) > kLimits.most) {
      drop(0);
      count_ = 0;
    }
  }

  void trimIfUnused() override {
    if (std::exchange(used_, false)) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      if (kept == kLimits.idleSlots || kMeasure(slot(i)) > kLimits.idleMost) {
        drop(i);
        continue;
      }
      if (kept != i) {
        ::new (address(kept)) T(std::move(slot(i)));
        drop(i);
      }
      ++kept;
    }
    count_ = kept;
  }

  bool aboveIdle() const override {
    if (count_ > kLimits.idleSlots) return true;
    for (std::size_t i = 0; i < count_; ++i)
      if (kMeasure(slot(i)) > kLimits.idleMost) return true;
    return false;
  }

  void release() override {
    for (std::size_t i = 0; i < count_; ++i) drop(i);
    count_ = 0;
  }

  // Slots [0, count_) hold live objects; the rest is raw storage.
  void* address(std::size_t i) { return storage_ + i * sizeof(T); }
  T& slot(std::size_t i) { return *std::launder(static_cast<T*>(address(i))); }
  const T& slot(std::size_t i) const { return *std::launder(static_cast<const T*>(address(i))); }
  const void* address(std::size_t i) const { return storage_ + i * sizeof(T); }
  void drop(std::size_t i) { std::destroy_at(&slot(i)); }

  alignas(T) std::byte storage_[kLimits.slots * sizeof(T)];
  std::size_t count_ = 0;
  bool used_ = false;
#ifndef NDEBUG
  bool lent_ = false;
#endif
};

}  // namespace base
