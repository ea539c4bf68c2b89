// The rules that size the runtime to the process's share of the machine.
#include "server/runtime_plan.hpp"

#include <algorithm>

namespace http {
namespace {

// Descriptors the process holds whatever the workers: the standard
// streams, the listener, a spill file or two, the logger's spare.
constexpr uint64_t kFixedDescriptors = 8;
// Memory the process needs beside bodies: code, stacks, caches, replies in
// progress. Bodies get a quarter of what is left, so replies being written
// from them (about as large again) and the rest still fit.
constexpr uint64_t kFixedMemory = 16 << 20;

uint64_t smallestLimit(uint64_t a, uint64_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}

}  // namespace

RuntimePlan planRuntime(const PlanInputs& in) {
  RuntimePlan plan;
  // One CPU is left to the clients, which on a development machine run
  // beside the server: a loop that shares its CPU with them stalls every
  // connection it owns whenever it loses it.
  const unsigned cpus = std::max(in.cpus, 1u);
  unsigned workers = in.requestedWorkers ? in.requestedWorkers : std::max(cpus - 1, 1u);

  // At least half the descriptors are left to connections.
  auto loopDescriptors = [&in](unsigned w) {
    return kFixedDescriptors + uint64_t{in.descriptorsPerLoop} * w;
  };
  if (in.descriptors)
    while (workers > 1 && loopDescriptors(workers) > in.descriptors / 2) --workers;

  // Under a limit on address space each heap's reservation counts: they
  // take at most a quarter of it, and with no room for a second the
  // threads share the first. Stacks take at most a quarter more.
  unsigned arenas = workers + 1;
  if (in.addressSpace) {
    const uint64_t quarter = in.addressSpace / 4;
    if (in.arenaReserve)
      arenas = static_cast<unsigned>(std::clamp<uint64_t>(quarter / in.arenaReserve, 1, arenas));
    while (workers > 1 && uint64_t{workers} * kWorkerStackBytes > quarter) --workers;
    arenas = std::min(arenas, workers + 1);
  }
  plan.workers = workers;
  plan.arenas = arenas;

  plan.bodyBudget = in.requestedBudget;
  if (const uint64_t limit = smallestLimit(in.addressSpace, in.memory)) {
    const uint64_t spare = limit > kFixedMemory ? limit - kFixedMemory : 0;
    plan.bodyBudget = static_cast<size_t>(std::min<uint64_t>(in.requestedBudget, spare / 4));
  }
  return plan;
}

}  // namespace http
