#pragma once
// How many workers the server runs, with what stacks, heaps and body
// memory, from what the process is given of the machine: a pure function of
// plain numbers, so every machine's answer can be tested on any machine.
#include <cstddef>
#include <cstdint>

namespace http {

struct PlanInputs {
  unsigned cpus = 1;          // CPUs the process may run on, quotas rounded up
  uint64_t descriptors = 0;   // limit on open descriptors; 0: none
  uint64_t addressSpace = 0;  // limit on address space, bytes; 0: none
  uint64_t memory = 0;        // limit on memory (control group, job), bytes; 0: none
  unsigned descriptorsPerLoop = 2;
  uint64_t arenaReserve = 0;      // address space the allocator reserves per heap it adds
  unsigned requestedWorkers = 0;  // 0: one per CPU but one
  size_t requestedBudget = 0;     // the settings' budget for held bodies
};

struct RuntimePlan {
  unsigned workers = 1;
  unsigned arenas = 1;    // allocator heaps for all threads together
  size_t bodyBudget = 0;  // bytes of request bodies held in memory, all connections together
};

// Every worker thread's stack. Coroutine frames live on the heap; what runs
// on the stack is one handler's calls: the sanitizer build passes the wire
// suite on four workers with 32 KiB stacks (not with 20), so this is eight
// times the deepest use seen.
inline constexpr size_t kWorkerStackBytes = 256 << 10;

RuntimePlan planRuntime(const PlanInputs& in);

}  // namespace http
