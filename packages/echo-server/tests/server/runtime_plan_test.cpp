// The runtime's size for a table of machines and limits: workers, heaps,
// and the memory for bodies.
#include "server/runtime_plan.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "server/settings.hpp"

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr size_t kDefaultBudget = http::ServerSettings::kDefaultBodyMemoryBudget;
constexpr uint64_t kArena = 64 * kMiB;

struct Case {
  const char* name;
  http::PlanInputs in;
  unsigned workers;
  unsigned arenas;
  size_t budget;
};

http::PlanInputs machine(unsigned cpus) {
  return {.cpus = cpus, .arenaReserve = kArena, .requestedBudget = kDefaultBudget};
}

http::PlanInputs with(http::PlanInputs in, uint64_t descriptors, uint64_t addressSpace, uint64_t memory) {
  in.descriptors = descriptors;
  in.addressSpace = addressSpace;
  in.memory = memory;
  return in;
}

const Case kCases[] = {
    // One CPU is left to the clients, and one worker is the least.
    {"1 CPU", machine(1), 1, 2, kDefaultBudget},
    {"2 CPUs", machine(2), 1, 2, kDefaultBudget},
    {"15 CPUs", machine(15), 14, 15, kDefaultBudget},
    {"64 CPUs", machine(64), 63, 64, kDefaultBudget},
    {"256 CPUs", machine(256), 255, 256, kDefaultBudget},
    // The descriptor limit keeps half for connections: 8 fixed, 2 per loop.
    {"15 CPUs, 24 descriptors", with(machine(15), 24, 0, 0), 2, 3, kDefaultBudget},
    {"15 CPUs, 40 descriptors", with(machine(15), 40, 0, 0), 6, 7, kDefaultBudget},
    {"64 CPUs, 1024 descriptors", with(machine(64), 1024, 0, 0), 63, 64, kDefaultBudget},
    {"256 CPUs, 1024 descriptors", with(machine(256), 1024, 0, 0), 252, 253, kDefaultBudget},
    // Address space: heaps take at most a quarter (none fits: all threads
    // share one), stacks another quarter; bodies a quarter of what is left
    // after 16 MiB.
    {"15 CPUs, 64 MiB of address space", with(machine(15), 0, 64 * kMiB, 0), 14, 1, 12 * kMiB},
    {"15 CPUs, 88 MiB of address space", with(machine(15), 0, 88 * kMiB, 0), 14, 1, 18 * kMiB},
    {"15 CPUs, 1 GiB of address space", with(machine(15), 0, 1024 * kMiB, 0), 14, 4, kDefaultBudget},
    {"256 CPUs, 32 MiB of address space", with(machine(256), 0, 32 * kMiB, 0), 32, 1, 4 * kMiB},
    // A memory limit sizes the body budget only; the smaller limit holds.
    {"15 CPUs, 150 MiB of memory", with(machine(15), 0, 0, 150 * kMiB), 14, 15, 134 * kMiB / 4},
    {"memory below address space", with(machine(2), 0, 1024 * kMiB, 100 * kMiB), 1, 2, 21 * kMiB},
    {"a huge limit keeps the asked budget", with(machine(2), 0, 0, uint64_t{1} << 40), 1, 2, kDefaultBudget},
    {"no room at all", with(machine(15), 4, 4 * kMiB, 0), 1, 1, 0},
};

TEST(RuntimePlan, FitsTheMachineAndItsLimits) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const http::RuntimePlan plan = http::planRuntime(c.in);
    EXPECT_EQ(plan.workers, c.workers);
    EXPECT_EQ(plan.arenas, c.arenas);
    EXPECT_EQ(plan.bodyBudget, c.budget);
  }
}

TEST(RuntimePlan, AskedWorkersAreKeptWithinTheLimits) {
  http::PlanInputs in = machine(2);
  in.requestedWorkers = 6;
  EXPECT_EQ(http::planRuntime(in).workers, 6u);
  in.descriptors = 20;  // half of it holds the 8 fixed and one loop's 2
  EXPECT_EQ(http::planRuntime(in).workers, 1u);
}

}  // namespace
