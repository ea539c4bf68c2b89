// What the process is given of a Linux machine: its CPU affinity, the CPU
// and memory limits of its control groups (v2 and v1), and its rlimits.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "os/loop.hpp"
#include "os/os.hpp"

namespace os {
namespace {

// The CPUs the affinity mask allows; the mask grows until it holds them all.
unsigned affinityCpus() {
  for (int n = 1024; n <= (1 << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (!set) return 0;
    const size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    const int ok = sched_getaffinity(0, size, set);
    const unsigned count = ok == 0 ? static_cast<unsigned>(CPU_COUNT_S(size, set)) : 0;
    CPU_FREE(set);
    if (ok == 0) return count;
    if (errno != EINVAL) return 0;
  }
  return 0;
}

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool readNumber(const std::string& text, uint64_t& out) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    if (out > (UINT64_MAX - 9) / 10) return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// A group's path and each of its ancestors', deepest first: the limit in
// force is the smallest along the way. Inside a container the group's path
// may name the host's hierarchy while the container sees only its own part
// mounted at the root, so the shorter forms are tried too.
std::vector<std::string> groupAndAncestors(std::string path) {
  std::vector<std::string> out;
  while (!path.empty() && path.back() == '/') path.pop_back();
  for (;;) {
    out.push_back(path);
    const size_t slash = path.rfind('/');
    if (path.empty() || slash == std::string::npos) break;
    path.resize(slash);
  }
  return out;
}

struct Groups {
  std::string unified;  // the v2 group, when the system has one
  std::string cpu;      // the v1 groups of the cpu and memory controllers
  std::string memory;
  bool hasUnified = false;
};

Groups ownGroups() {
  Groups g;
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    const size_t a = line.find(':');
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    if (controllers.empty()) {
      g.unified = path;
      g.hasUnified = true;
      continue;
    }
    std::stringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');) {
      if (name == "cpu") g.cpu = path;
      if (name == "memory") g.memory = path;
    }
  }
  return g;
}

// Quota over period, rounded up: "max 100000" is none, "150000 100000" two.
unsigned quotaCpus(uint64_t quota, uint64_t period) {
  if (period == 0) return 0;
  return static_cast<unsigned>(std::min<uint64_t>((quota + period - 1) / period, 1u << 20));
}

unsigned groupCpus(const Groups& g) {
  unsigned best = 0;
  auto keep = [&best](unsigned n) {
    if (n > 0 && (best == 0 || n < best)) best = n;
  };
  if (g.hasUnified) {
    for (const std::string& dir : groupAndAncestors(g.unified)) {
      std::stringstream line(firstLine("/sys/fs/cgroup" + dir + "/cpu.max"));
      std::string quota, period;
      uint64_t q = 0, p = 0;
      if (line >> quota >> period && readNumber(quota, q) && readNumber(period, p)) keep(quotaCpus(q, p));
    }
  }
  for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
    for (const std::string& dir : groupAndAncestors(g.cpu)) {
      uint64_t q = 0, p = 0;
      // -1 (no quota) is not a number here.
      if (readNumber(firstLine(mount + dir + "/cpu.cfs_quota_us"), q) &&
          readNumber(firstLine(mount + dir + "/cpu.cfs_period_us"), p))
        keep(quotaCpus(q, p));
    }
  }
  return best;
}

uint64_t groupMemory(const Groups& g) {
  uint64_t best = 0;
  // v1 writes "no limit" as a number near 2^63.
  auto keep = [&best](uint64_t n) {
    if (n > 0 && n < (uint64_t{1} << 62) && (best == 0 || n < best)) best = n;
  };
  uint64_t n = 0;
  if (g.hasUnified) {
    for (const std::string& dir : groupAndAncestors(g.unified))
      if (readNumber(firstLine("/sys/fs/cgroup" + dir + "/memory.max"), n)) keep(n);
  }
  for (const std::string& dir : groupAndAncestors(g.memory))
    if (readNumber(firstLine("/sys/fs/cgroup/memory" + dir + "/memory.limit_in_bytes"), n)) keep(n);
  return best;
}

uint64_t softLimit(int resource) {
  rlimit lim{};
  if (getrlimit(resource, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace

Allowance processAllowance() {
  Allowance a;
  const Groups groups = ownGroups();
  // The affinity mask names only CPUs that are online; where the two
  // counts disagree (a container's view of the CPUs), the smaller holds.
  unsigned cpus = affinityCpus();
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0 && (cpus == 0 || static_cast<unsigned>(online) < cpus)) cpus = static_cast<unsigned>(online);
  const unsigned quota = groupCpus(groups);
  if (quota > 0 && (cpus == 0 || quota < cpus)) cpus = quota;
  a.cpus = std::max(cpus, 1u);
  a.descriptors = softLimit(RLIMIT_NOFILE);
  a.addressSpace = softLimit(RLIMIT_AS);
  a.memory = groupMemory(groups);
  return a;
}

// glibc reserves 64 MiB of address space for each heap it adds for a thread.
ThreadCosts threadCosts() {
  return {.descriptorsPerLoop = descriptorsPerLoop(), .arenaReserve = uint64_t{64} << 20};
}

}  // namespace os
