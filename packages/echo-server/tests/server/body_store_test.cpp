// Holding request bodies: memory within the budget, a spill file beyond it,
// and memory again when no file can be made or the disk fills up.
#include "server/body_store.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/test_platform.hpp"

namespace {

constexpr size_t kMiB = 1 << 20;

// Feeds `body` through room()/append() in pieces of at most `piece` bytes,
// as the body reader does.
void fill(http::StoredBody& stored, const std::string& body, size_t piece, bool declared) {
  size_t at = 0;
  while (at < body.size()) {
    size_t n;
    char* dst = stored.room(declared ? body.size() - at : piece, n);
    n = std::min({n, piece, body.size() - at});
    body.copy(dst, n, at);
    stored.append(n);
    at += n;
  }
}

std::string readBack(const http::StoredBody& stored) {
  std::string out(stored.size(), '\0');
  // Odd-sized reads cross the staging slice's edges.
  for (size_t at = 0; at < out.size();) at += stored.read(at, out.data() + at, 7777);
  return out;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 % 251);
  return s;
}

TEST(BodyStore, HoldsBodiesInMemoryWithinTheBudgetAndInAFileBeyondIt) {
  const std::string dir = "";  // the platform's place for temporary files
  struct Case {
    const char* name;
    size_t budget;
    std::string directory;
    bool declared;  // a known length asks for all its room at once
    bool inFile;
  };
  const Case cases[] = {
      {"within the budget, declared", 1 << 20, dir, true, false},
      {"within the budget, chunked", 1 << 20, dir, false, false},
      {"over the budget, declared", 64 << 10, dir, true, true},
      {"outgrows the budget, chunked", 64 << 10, dir, false, true},
      {"no file can be made: memory", 0, "/nonexistent/spill", true, false},
  };
  const std::string body = pattern(300 << 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::BodyStore store(c.budget, c.directory);
    {
      http::StoredBody stored(store);
      fill(stored, body, 5000, c.declared);
      EXPECT_EQ(stored.inFile(), c.inFile);
      EXPECT_EQ(stored.size(), body.size());
      EXPECT_EQ(readBack(stored), body);
      if (c.inFile) {
        // A spilled body holds none of the budget.
        EXPECT_TRUE(store.reserve(c.budget));
        store.release(c.budget);
      } else {
        EXPECT_EQ(stored.memory(), body);
      }
    }
    EXPECT_TRUE(store.reserve(c.budget)) << "the budget is given back with the body";
  }
}

TEST(BodyStore, ADiskThatFillsUpSendsTheBodyBackToMemory) {
  // The body starts in memory, moves to a file past 64 KiB, and comes back.
  http::BodyStore store(64 << 10, "");
  // Files may grow to 100 KiB: the spill file fails part of the way.
  if (!testplatform::limitFileSize(100 << 10)) GTEST_SKIP() << "this system cannot limit the size of files";
  const std::string body = pattern(300 << 10);
  {
    http::StoredBody stored(store);
    fill(stored, body, 5000, false);
    EXPECT_FALSE(stored.inFile());
    EXPECT_EQ(stored.memory(), body);
  }
  testplatform::restoreFileSizeLimit();
  EXPECT_TRUE(store.reserve(64 << 10)) << "the budget is given back with the body";
}

// A mapped buffer of `n` bytes, given back to `pool` at once.
void giveMapping(base::MappingPool& pool, size_t n) {
  base::MappedBuffer b;
  b.usePool(&pool);
  ASSERT_TRUE(b.grow(n));
}

TEST(BodyStore, CountsAllOfARecycledMappingAgainstTheBudget) {
  http::BodyStore store(4 * kMiB, "/nonexistent/spill");
  giveMapping(store.mappings(), kMiB);
  {
    http::StoredBody body(store);
    size_t n = 0;
    body.room(300 << 10, n);
    body.append(n);
    EXPECT_FALSE(store.reserve(3 * kMiB + 1)) << "the whole 1 MiB mapping is held";
    EXPECT_TRUE(store.reserve(3 * kMiB));
    store.release(3 * kMiB);
  }
  EXPECT_TRUE(store.reserve(4 * kMiB)) << "the budget is given back with the body";
}

}  // namespace
