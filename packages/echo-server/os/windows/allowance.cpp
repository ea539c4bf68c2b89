// What the process is given of a Windows machine (its affinity mask, its
// job's CPU rate and memory limits), and the threads it starts.
#include <process.h>

#include <algorithm>
#include <bit>
#include <new>

#include "os/loop.hpp"
#include "os/os.hpp"
#include "os/windows/win32.hpp"

namespace os {

Allowance processAllowance() {
  Allowance a;
  DWORD_PTR process = 0, system = 0;
  unsigned cpus = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
    cpus = static_cast<unsigned>(std::popcount(static_cast<uint64_t>(process)));
  // A hard cap on the job's CPU rate, in hundredths of a percent of the
  // whole machine, rounded up to CPUs.
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
  if (QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate, nullptr) &&
      (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_ENABLE) &&
      (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP) && rate.CpuRate > 0) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const uint64_t all = info.dwNumberOfProcessors;
    const unsigned capped = static_cast<unsigned>((all * rate.CpuRate + 9999) / 10000);
    if (capped > 0 && (cpus == 0 || capped < cpus)) cpus = capped;
  }
  a.cpus = std::max(cpus, 1u);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  if (QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits, sizeof limits,
                                nullptr)) {
    const DWORD flags = limits.BasicLimitInformation.LimitFlags;
    uint64_t memory = 0;
    if (flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) memory = limits.ProcessMemoryLimit;
    if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) && (memory == 0 || limits.JobMemoryLimit < memory))
      memory = limits.JobMemoryLimit;
    a.memory = memory;
  }
  return a;
}

// Sockets are kernel handles, outside any descriptor limit: the loop's
// backend counts none.
ThreadCosts threadCosts() { return {.descriptorsPerLoop = descriptorsPerLoop(), .arenaReserve = 0}; }

namespace {

struct Start {
  void (*body)(void*);
  void* arg;
};

unsigned __stdcall runThread(void* p) {
  const Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  start.body(start.arg);
  return 0;
}

}  // namespace

// The stack size is a reservation: its pages are committed as it grows.
bool startThread(size_t stackBytes, void (*body)(void*), void* arg, Thread& thread) {
  auto* start = new (std::nothrow) Start{body, arg};
  if (!start) return false;
  const uintptr_t handle = _beginthreadex(nullptr, static_cast<unsigned>(stackBytes), &runThread, start,
                                          STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) {
    delete start;
    return false;
  }
  thread = handle;
  return true;
}

void joinThread(Thread thread) {
  const HANDLE h = reinterpret_cast<HANDLE>(thread);
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
}

}  // namespace os
