#pragma once
// Per-thread caches: a slot that lends objects and takes them back within
// its limits, and the idle trim that gives back what is above them.
//
// Every thread-local store of the server is a ThreadCache, so what a thread
// holds between requests is the sum of this table:
//
// | Cache (file)                      | Keeps                         | Limit             | Held while idle |
// | --------------------------------- | ----------------------------- | ----------------- | --------------- |
// | fieldVectors (header.cpp)         | field vectors of header maps  | 2 of <= 64 fields | the same        |
// | exchangeBlocks (exchange.cpp)     | memory of ended exchanges     | 64 blocks         | 4 blocks        |
// | writerSpace (response_writer.cpp) | a reply's head and buffer     | 8 KiB + 4 KiB     | the same        |
// | discardSpace (body.cpp)           | room for bytes thrown away    | 16 KiB            | the same        |
// | bodyBuffers (mapped_buffer.cpp)   | a small body's buffer         | 1 of <= 64 KiB    | 1 of <= 16 KiB  |
// | leadingMemo (head_format.cpp)     | the last head's leading lines | 4 KiB a string    | the same        |
// | readBuffers (worker.cpp)          | read buffers given back       | 256 of 4 KiB      | 16 of 4 KiB     |
// | echoScratch (echo_handler.cpp)    | the echo document's maps      | 64 KiB            | 16 KiB          |
// | documentSpace (echo_handler.cpp)  | room for echo documents       | 1 of <= 256 KiB   | 1 of <= 16 KiB  |
//
// Each worker's sweep calls trimIdleThreadCaches() about once a second: a
// cache nobody used since the call before is trimmed to its idle column, so
// a quiet server shrinks back to little more than its start-up size.
//
// The one rule: an object lent in place (borrow()) goes back before the
// borrower's next co_await, since another coroutine of the thread may run
// during the wait and borrow the same object. An object that has to outlive
// a wait is moved out with take() and given back with give(); while it is
// out the slot is empty, and others get a fresh object. Builds with
// assertions check the rule: borrowing an object already lent fails, and so
// does a trim (which runs only between waits) while any borrow is open.
#include <array>
#include <cassert>
#include <cstddef>
#include <utility>

namespace http {

// The bounds of one cache, counted in its measure (bytes held, or a count
// where the table says so).
struct CacheLimits {
  std::size_t slots = 1;      // objects kept at most
  std::size_t most = 0;       // an object measuring more is dropped, not kept
  std::size_t idleSlots = 1;  // objects kept through an idle trim
  std::size_t idleMost = 0;   // the most each of those may measure
};

// The calling thread's caches, listed for the idle trim. A cache must be
// thread_local: it joins the list of the thread that constructs it.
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

 protected:
  ThreadCacheBase() : next_(first_) {
    if (next_ != nullptr) next_->prev_ = this;
    first_ = this;
  }
  ~ThreadCacheBase() {
    if (prev_ != nullptr) {
      prev_->next_ = next_;
    } else {
      first_ = next_;
    }
    if (next_ != nullptr) next_->prev_ = prev_;
  }

  virtual void trimIfUnused() = 0;

#ifndef NDEBUG
  static inline thread_local std::size_t borrowed_ = 0;  // leases open on this thread
#endif

 private:
  static inline thread_local ThreadCacheBase* first_ = nullptr;
  ThreadCacheBase* next_;
  ThreadCacheBase* prev_ = nullptr;
};

// Gives back what each idle cache of the calling thread holds above its
// idle bounds.
inline void trimIdleThreadCaches() { ThreadCacheBase::trimIdle(); }

// Up to kLimits.slots objects of type T, measured by kMeasure. T is
// default-constructible (the empty object a miss gives) and movable; an
// object measuring 0 holds nothing worth keeping.
template <class T, CacheLimits kLimits, std::size_t (*kMeasure)(const T&)>
class ThreadCache final : ThreadCacheBase {
  static_assert(kLimits.slots >= 1 && kLimits.idleSlots <= kLimits.slots && kLimits.idleMost <= kLimits.most);

 public:
  ThreadCache() = default;

  // Moves out the object given back last if it measures at least `atLeast`;
  // otherwise an empty T, and the kept object stays. The object may be held
  // across waits.
  T take(std::size_t atLeast = 0) {
    assertNotLent();
    used_ = true;
    if (count_ == 0 || kMeasure(slots_[count_ - 1]) < atLeast) return T{};
    return std::move(slots_[--count_]);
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
      slots_[count_++] = std::move(object);
    } else if (size > kMeasure(slots_[count_ - 1])) {
      slots_[count_ - 1] = std::move(object);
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
    if (count_ == 0) {
      slots_[0] = T{};
      count_ = 1;
    }
    return slots_[0];
  }

  void giveBack() {
#ifndef NDEBUG
    lent_ = false;
    --borrowed_;
#endif
    if (kMeasure(slots_[0]) > kLimits.most) drop(slots_[0]);
  }

  // Frees what `object` holds: assigning an empty T would not, as a string
  // keeps its capacity when a short one is moved into it.
  static void drop(T& object) {
    T gone = std::move(object);
    object = T{};
  }

  void trimIfUnused() override {
    if (std::exchange(used_, false)) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      if (kept == kLimits.idleSlots || kMeasure(slots_[i]) > kLimits.idleMost) continue;
      if (kept != i) slots_[kept] = std::move(slots_[i]);
      ++kept;
    }
    for (std::size_t i = kept; i < count_; ++i) drop(slots_[i]);
    count_ = kept;
  }

  std::array<T, kLimits.slots> slots_{};
  std::size_t count_ = 0;
  bool used_ = false;
#ifndef NDEBUG
  bool lent_ = false;
#endif
};

}  // namespace http
