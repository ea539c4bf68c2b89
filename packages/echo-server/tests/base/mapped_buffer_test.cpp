// Body memory: large mappings are recycled through the pool, within its
// capacity and only for a moment.
#include "base/mapped_buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/thread_cache.hpp"

namespace {

constexpr size_t kMiB = 1 << 20;

// A mapped buffer of `n` bytes, given back to `pool` at once.
void giveMapping(base::MappingPool& pool, size_t n) {
  base::MappedBuffer b;
  b.usePool(&pool);
  ASSERT_TRUE(b.grow(n));
}

// Whether the pool holds a mapping of exactly `n` bytes; it stays held.
bool holds(base::MappingPool& pool, size_t n) {
  size_t size = 0;
  void* p = pool.take(n, size);
  if (!p) return false;
  pool.give(p, size);
  return size == n;
}

TEST(MappingPool, RecyclesALargeMappingWithItsContentsIntact) {
  base::MappingPool pool;
  base::MappedBuffer first;
  first.usePool(&pool);
  ASSERT_TRUE(first.grow(100));  // from the allocator first
  std::string prefix(100, 'p');
  prefix.copy(first.data(), prefix.size());
  ASSERT_TRUE(first.grow(kMiB));  // then a mapping: the prefix moves with it
  EXPECT_EQ(std::string(first.data(), 100), prefix);
  const char* mapping = first.data();
  first.reset();

  base::MappedBuffer second;
  second.usePool(&pool);
  ASSERT_TRUE(second.grow(512 << 10));
  EXPECT_EQ(second.data(), mapping) << "the held mapping is reused";
  EXPECT_EQ(second.size(), kMiB);
  EXPECT_FALSE(holds(pool, kMiB)) << "taken, no longer held";
}

TEST(MappingPool, TakesOnlyAFittingMappingAndKeepsWithinItsCapacity) {
  base::MappingPool pool(4 * kMiB);
  giveMapping(pool, kMiB);
  giveMapping(pool, 2 * kMiB);
  size_t size = 0;
  EXPECT_EQ(pool.take(3 * kMiB, size), nullptr) << "none large enough";
  EXPECT_EQ(pool.take((256 << 10) - 1, size), nullptr) << "none small enough";
  void* p = pool.take(600 << 10, size);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(size, kMiB) << "the smallest that fits";
  pool.give(p, size);

  giveMapping(pool, 2 * kMiB);  // over the capacity: the oldest, the first 2 MiB, goes
  void* twoMiB = pool.take(2 * kMiB, size);
  ASSERT_NE(twoMiB, nullptr);
  EXPECT_EQ(pool.take(2 * kMiB, size), nullptr) << "one 2 MiB mapping is held, not two";
  pool.give(twoMiB, 2 * kMiB);
  EXPECT_TRUE(holds(pool, kMiB));
  giveMapping(pool, 5 * kMiB);  // larger than the whole pool: never held
  EXPECT_FALSE(holds(pool, 5 * kMiB));
}

TEST(MappingPool, GivesIdleMappingsBackToTheSystem) {
  using base::MappingPool;
  base::MappingPool pool;
  const auto before = base::MappingPool::Clock::now();
  giveMapping(pool, kMiB);
  pool.trim(before + base::MappingPool::kKeepFor - std::chrono::milliseconds(1));
  EXPECT_TRUE(holds(pool, kMiB));
  pool.trim(base::MappingPool::Clock::now() + base::MappingPool::kKeepFor);
  EXPECT_FALSE(holds(pool, kMiB));
}

TEST(MappedBuffer, KeepsTheLargerSmallBufferOfAThreadForTheNextBody) {
  // A thread of its own starts with no buffer kept.
  std::thread([] {
    {
      const char* kept;
      {
        base::MappedBuffer small, larger;
        ASSERT_TRUE(small.grow(100));
        ASSERT_TRUE(larger.grow(4000));
        kept = larger.data();
      }
      base::MappedBuffer next;
      ASSERT_TRUE(next.grow(2000));
      EXPECT_EQ(next.data(), kept);
      EXPECT_EQ(next.size(), 4000u);
      base::MappedBuffer another;  // nothing kept any more: a buffer of its own
      ASSERT_TRUE(another.grow(2000));
      EXPECT_NE(another.data(), kept);
    }
    base::releaseThreadCaches();
  }).join();
}

}  // namespace
