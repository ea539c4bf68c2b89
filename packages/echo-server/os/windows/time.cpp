// Clocks and calendars on Windows: FILETIME's 100-nanosecond ticks, read as
// Unix time.
#include "os/os.hpp"
#include "os/windows/win32.hpp"

namespace os {
namespace {

// Seconds and 100-nanosecond ticks between 1601-01-01, where FILETIME
// counts from, and the Unix epoch.
constexpr int64_t kEpochTicks = 116444736000000000;

int64_t ticksSinceUnixEpoch(const FILETIME& ft) {
  ULARGE_INTEGER t;
  t.LowPart = ft.dwLowDateTime;
  t.HighPart = ft.dwHighDateTime;
  return static_cast<int64_t>(t.QuadPart) - kEpochTicks;
}

}  // namespace

// The system time as the scheduler last updated it: a memory read.
std::time_t coarseUnixSeconds() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return static_cast<std::time_t>(ticksSinceUnixEpoch(ft) / 10000000);
}

int64_t unixMillis() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  return ticksSinceUnixEpoch(ft) / 10000;
}

// Kernel and user time together, in the units of 100 ns they are kept in;
// Windows keeps no count of a thread's waits.
ThreadUsage threadUsage() {
  ThreadUsage u;
  FILETIME created, ended, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user)) return u;
  auto ticks = [](const FILETIME& ft) { return (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime; };
  u.cpuNanos = (ticks(kernel) + ticks(user)) * 100;
  return u;
}

std::tm utcCalendar(std::time_t t) {
  std::tm out{};
  gmtime_s(&out, &t);
  return out;
}

std::tm localCalendar(std::time_t t) {
  std::tm out{};
  localtime_s(&out, &t);
  return out;
}

}  // namespace os
