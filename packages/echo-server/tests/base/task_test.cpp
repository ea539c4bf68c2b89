// Tasks: results and exceptions reach the awaiter, nested tasks run in
// order, frames are reused from the cache, and roots end with their set.
#include "base/task.hpp"

#include <gtest/gtest.h>

#include <coroutine>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A wait that parks the coroutine until the test resumes it.
struct Parked {
  std::coroutine_handle<>* slot;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { *slot = h; }
  void await_resume() const noexcept {}
};

base::Task<int> twice(int n) { co_return 2 * n; }

base::Task<int> sumOfTwice(int a, int b) { co_return co_await twice(a) + co_await twice(b); }

base::Task<void> failing() {
  throw std::runtime_error("no");
  co_return;
}

base::Task<std::string> catches() {
  try {
    co_await failing();
  } catch (const std::runtime_error& e) {
    co_return e.what();
  }
  co_return "missed";
}

base::Task<void> record(std::vector<int>& out, std::coroutine_handle<>& parked, int id) {
  out.push_back(id);
  co_await Parked{&parked};
  out.push_back(-id);
}

struct Failures {
  std::vector<std::string> seen;
  static void sink(void* self, std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      static_cast<Failures*>(self)->seen.push_back(x.what());
    }
  }
};

TEST(Task, GivesResultsAndExceptionsToItsAwaiter) {
  Failures failures;
  base::TaskRoots roots(&Failures::sink, &failures);
  int sum = 0;
  std::string caught;
  roots.start([](int& out, std::string& text) -> base::Task<void> {
    out = co_await sumOfTwice(3, 4);
    text = co_await catches();
  }(sum, caught));
  EXPECT_EQ(sum, 14);
  EXPECT_EQ(caught, "no");
  EXPECT_TRUE(roots.empty());
  EXPECT_TRUE(failures.seen.empty());
}

TEST(Task, RootsEndWhenDoneOrWithTheirSet) {
  Failures failures;
  base::TaskRoots roots(&Failures::sink, &failures);
  std::vector<int> order;
  std::coroutine_handle<> first, second;
  roots.start(record(order, first, 1));
  roots.start(record(order, second, 2));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(roots.empty());
  second.resume();  // ends and frees itself
  EXPECT_EQ(order, (std::vector<int>{1, 2, -2}));
  roots.destroyAll();  // the first never resumes
  EXPECT_TRUE(roots.empty());
  EXPECT_EQ(order, (std::vector<int>{1, 2, -2}));
}

TEST(Task, AnExceptionThatLeavesARootIsReported) {
  Failures failures;
  base::TaskRoots roots(&Failures::sink, &failures);
  roots.start(failing());
  EXPECT_EQ(failures.seen, (std::vector<std::string>{"no"}));
  EXPECT_TRUE(roots.empty());
}

TEST(Task, AdoptedRootsStartWhenResumed) {
  Failures failures;
  base::TaskRoots roots(&Failures::sink, &failures);
  std::vector<int> order;
  std::coroutine_handle<> parked;
  const std::coroutine_handle<> root = roots.adopt(record(order, parked, 7));
  EXPECT_TRUE(order.empty());
  root.resume();
  EXPECT_EQ(order, (std::vector<int>{7}));
  parked.resume();
  EXPECT_EQ(order, (std::vector<int>{7, -7}));
  EXPECT_TRUE(roots.empty());
}

TEST(FrameCache, ReusesAFreedFrameOfTheSameClass) {
  void* a = base::FrameCache::allocate(200);
  base::FrameCache::deallocate(a, 200);
  void* b = base::FrameCache::allocate(220);  // the same 64-byte class
  EXPECT_EQ(a, b);
  base::FrameCache::deallocate(b, 220);
  base::releaseThreadCaches();
}

}  // namespace
