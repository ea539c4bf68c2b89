#pragma once
// Every operating-system service the server uses, behind one interface, in
// the sections below (the event loop and its sockets: loop.hpp). The build
// picks the files that implement it: on a POSIX system, unix/common.cpp and
// unix/allocator.cpp with unix/linux.cpp and unix/linux_allowance.cpp
// (Linux) or unix/other.cpp (any other); on Windows, the files of windows/,
// one per section. Where the system cannot move pages, any/remap_by_copy.cpp
// copies them. What reaches the wire does not depend on which files they are.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace os {

// ---- The process ----------------------------------------------------------

// Standard output and error pass bytes through unchanged (a line feed stays
// a line feed); call before anything is written.
void setUpStandardStreams();
// Writes all of `bytes` with as few system calls as the stream allows;
// failures are ignored. A console shows UTF-8 text as such.
void writeStandardOutput(std::string_view bytes);
void writeStandardError(std::string_view bytes);
// Ctrl+C and its kind end the process at once, with no further output.
void endAtOnceOnInterrupt();
// Raises this process's limit on open descriptors as far as it may go.
void raiseDescriptorLimit();
// Fixes the allocator's thresholds for bodies of many sizes, and keeps it to
// at most `arenas` heaps for all threads together (where it keeps one per
// thread, each reserving address space of its own).
void tuneAllocator(unsigned arenas);
// Gives the pages of freed memory that the allocator still holds back to
// the system, where it can; for a moment of idleness, as it takes a while.
void returnFreeMemory();

// What the process is given of the machine, as the system limits it; 0 in
// a limit means none is set.
struct Allowance {
  unsigned cpus = 1;          // CPUs it may run on, a CPU quota rounded up; at least 1
  uint64_t descriptors = 0;   // open descriptors (the soft limit, once raised)
  uint64_t addressSpace = 0;  // bytes of address space
  uint64_t memory = 0;        // bytes of memory: a control group's or a job's limit
};
Allowance processAllowance();

// What an event loop and a thread cost of those limits on this system; the
// loop's backend (loop.hpp) counts its own descriptors.
struct ThreadCosts {
  unsigned descriptorsPerLoop = 0;  // the loop's own descriptors (poller, wake-up)
  uint64_t arenaReserve = 0;        // address space the allocator reserves for each heap it adds
};
ThreadCosts threadCosts();

// ---- Threads --------------------------------------------------------------

// A thread of the process's own, started with a stack of `stackBytes`.
using Thread = std::uintptr_t;
// Runs `body(arg)` on a new thread; false (and no thread) when the system
// will not make one.
bool startThread(size_t stackBytes, void (*body)(void*), void* arg, Thread& thread);
// Waits for the thread to end.
void joinThread(Thread thread);

// ---- Time -----------------------------------------------------------------

// Wall-clock seconds since the Unix epoch, from the cheapest clock that is
// exact to the second (read once per request).
std::time_t coarseUnixSeconds();
// Wall-clock milliseconds since the Unix epoch.
int64_t unixMillis();
// What the calling thread has used so far: CPU time, and how often it has
// waited of its own accord (blocked in a system call until woken), where
// the system counts that for a thread (`waitsKnown`).
struct ThreadUsage {
  uint64_t cpuNanos = 0;
  uint64_t waits = 0;
  bool waitsKnown = false;
};
ThreadUsage threadUsage();
// The calendar fields of `t`, in UTC and in the local time zone.
std::tm utcCalendar(std::time_t t);
std::tm localCalendar(std::time_t t);

// ---- Memory pages ---------------------------------------------------------

// `n` bytes of zeroed, readable and writable pages, faulted in where the
// system allows it; nullptr when there is no memory for them.
void* mapPages(size_t n);
// Moves `p` (`oldSize` bytes from mapPages) to `newSize` bytes, keeping the
// contents; nullptr (with `p` untouched) when there is no memory.
void* remapPages(void* p, size_t oldSize, size_t newSize);
void unmapPages(void* p, size_t n);

// ---- Spill files ----------------------------------------------------------

// An open file: a descriptor, or a handle on Windows.
using File = std::intptr_t;
inline constexpr File kNoFile = -1;

// Where temporary files go when the settings name no directory.
std::string defaultSpillDirectory();
// A new file in `directory` that no other process can open and that is gone
// once closed, even when the process dies; kNoFile when none can be made.
File openSpillFile(const std::string& directory);
// Claims disk space for the first `size` bytes, so a full disk fails here.
bool reserveFileSpace(File f, uint64_t size);
// Writes all `n` bytes at `offset`; false when the file would not take them.
bool writeFileAt(File f, const char* p, size_t n, uint64_t offset);
// Reads up to `n` bytes at `offset`; returns how many (fewer at the end or on failure).
size_t readFileAt(File f, char* p, size_t n, uint64_t offset);
void closeFile(File f);

// ---- Network --------------------------------------------------------------
// (The event loop, connections and the listener: os/loop.hpp.)

// Starts what the system's sockets need before their first call, once
// for the process (Winsock on Windows; nothing elsewhere).
void startNetwork();

// The port of a TCP service name ("http"), in host order.
std::optional<uint16_t> tcpServicePort(const std::string& name);
// The system's text for an error, as log lines show it.
std::string osText(const std::error_code& ec);

// ---- Diagnostics ----------------------------------------------------------

// The calling thread's stack, one frame a line, at most `maxBytes` long.
std::string backtraceText(size_t maxBytes);

}  // namespace os
