// The per-thread cache: what it keeps and drops, its idle trim, and the
// checks of the borrowing rule in builds with assertions.
#include "base/thread_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// Measured by length, not capacity, so the cases hold whatever a C++
// library rounds capacities up to; strings under 16 bytes count as empty.
size_t lengthOf(const std::string& s) { return s.size() < 16 ? 0 : s.size(); }

std::string ofSize(size_t n) { return std::string(n, 'x'); }

// The caches are the test thread's own: each test runs on a fresh thread.
thread_local base::ThreadCache<
    std::string, base::CacheLimits{.slots = 3, .most = 100, .idleSlots = 1, .idleMost = 40}, lengthOf>
    three;
thread_local base::ThreadCache<
    std::string, base::CacheLimits{.slots = 1, .most = 100, .idleSlots = 1, .idleMost = 40}, lengthOf>
    one;

template <class F>
void onNewThread(F f) {
  std::thread([&f] {
    f();
    base::releaseThreadCaches();
  }).join();
}

TEST(ThreadCache, KeepsWithinItsLimitsAndGivesTheLastFirst) {
  onNewThread([] {
    EXPECT_TRUE(three.take().empty()) << "nothing kept yet";
    three.give(ofSize(200));    // over the limit: dropped
    three.give(std::string());  // holds nothing: not kept
    EXPECT_TRUE(three.take().empty());

    three.give(ofSize(20));
    three.give(ofSize(30));
    three.give(ofSize(50));
    three.give(ofSize(40));  // full, and smaller than the last: dropped
    three.give(ofSize(60));  // full, and larger: replaces the last
    EXPECT_EQ(three.take().size(), 60u);
    EXPECT_EQ(three.take().size(), 30u);
    EXPECT_TRUE(three.take(25).empty()) << "the last is too small: it stays";
    EXPECT_EQ(three.take(20).size(), 20u);
    EXPECT_TRUE(three.take().empty());
  });
}

TEST(ThreadCache, IdleTrimKeepsTheFloorOfCachesUnusedSinceTheLastTrim) {
  onNewThread([] {
    three.give(ofSize(20));
    three.give(ofSize(90));
    three.give(ofSize(30));
    base::trimIdleThreadCaches();  // used since the last trim: kept whole
    EXPECT_EQ(three.take().size(), 30u);
    three.give(ofSize(30));
    base::trimIdleThreadCaches();
    base::trimIdleThreadCaches();  // now idle: one of at most 40 bytes stays
    EXPECT_EQ(three.take().size(), 20u);
    EXPECT_TRUE(three.take().empty());
  });
}

TEST(ThreadCache, BorrowLendsInPlaceAndDropsWhatGrewPastTheLimit) {
  onNewThread([] {
    {
      auto s = one.borrow();
      *s = ofSize(50);
    }
    EXPECT_EQ(one.borrow()->size(), 50u) << "lent in place: the same object next time";
    {
      auto s = one.borrow();
      *s = ofSize(150);
    }
    EXPECT_EQ(one.borrow()->capacity(), std::string().capacity()) << "grown past the limit: freed";
    {
      auto s = one.borrow();
      *s = ofSize(50);
    }
    base::trimIdleThreadCaches();
    base::trimIdleThreadCaches();
    EXPECT_EQ(one.borrow()->capacity(), std::string().capacity()) << "above the idle bound: freed";
  });
}

TEST(ThreadCache, ReleaseEmptiesEveryCacheOfTheThreadAndLeavesThemUsable) {
  onNewThread([] {
    three.give(ofSize(20));
    three.give(ofSize(30));
    one.borrow()->assign(ofSize(50));
    base::releaseThreadCaches();
    EXPECT_TRUE(three.take().empty());
    EXPECT_EQ(one.borrow()->capacity(), std::string().capacity());
    three.give(ofSize(25));
    EXPECT_EQ(three.take().size(), 25u);
  });
}

#ifndef NDEBUG
TEST(ThreadCacheDeathTest, BorrowHeldAcrossAWaitIsCaught) {
  // A coroutine that keeps a lease across a wait shows up as a second
  // borrow from another on the thread, or as a lease open at the trim,
  // which runs only between waits.
  EXPECT_DEATH(onNewThread([] {
                 auto first = one.borrow();
                 auto second = one.borrow();
               }),
               "borrowed twice");
  EXPECT_DEATH(onNewThread([] {
                 auto open = one.borrow();
                 base::trimIdleThreadCaches();
               }),
               "still lent across a wait");
  EXPECT_DEATH(onNewThread([] {
                 auto open = one.borrow();
                 one.give(ofSize(20));
               }),
               "taken or replaced");
}
#endif

}  // namespace
