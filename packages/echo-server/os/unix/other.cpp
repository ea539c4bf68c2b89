// The OS services on any other POSIX system (macOS, the BSDs): only calls
// that POSIX names, or that every such system has.
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "os/loop.hpp"
#include "os/os.hpp"

namespace os {

// Thousands of open connections need more descriptors than the usual soft
// limit allows; the hard limit is ours to take. An unlimited hard limit is
// not a value the soft limit may take everywhere (macOS refuses it): the
// system's own ceiling stands in for it.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t target = lim.rlim_max;
#ifdef OPEN_MAX
  if (target == RLIM_INFINITY || target > static_cast<rlim_t>(OPEN_MAX)) target = OPEN_MAX;
#endif
  if (target == RLIM_INFINITY || lim.rlim_cur >= target) return;
  lim.rlim_cur = target;
  setrlimit(RLIMIT_NOFILE, &lim);
}

// The CPUs the system has running; quotas are not read here.
Allowance processAllowance() {
  Allowance a;
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  a.cpus = cpus > 0 ? static_cast<unsigned>(cpus) : 1;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    a.descriptors = static_cast<uint64_t>(lim.rlim_cur);
#ifdef RLIMIT_AS
  if (getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    a.addressSpace = static_cast<uint64_t>(lim.rlim_cur);
#endif
  return a;
}

// The loop's backend counts its own descriptors.
ThreadCosts threadCosts() {
#ifdef __GLIBC__
  return {.descriptorsPerLoop = descriptorsPerLoop(), .arenaReserve = uint64_t{64} << 20};
#else
  return {.descriptorsPerLoop = descriptorsPerLoop(), .arenaReserve = 0};
#endif
}

std::time_t coarseUnixSeconds() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

// Pages are faulted in as the body is written into them.
void* mapPages(size_t n) {
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// Named only for the moment between creating and unlinking it; from then
// on the descriptor is the file's only reference.
File openSpillFile(const std::string& directory) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  path += "echo-server-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) return kNoFile;
  ::unlink(path.c_str());
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// posix_fallocate is not on every system this serves; setting the length
// makes a file-size limit fail here, though the blocks come with the writes.
bool reserveFileSpace(File f, uint64_t size) {
  return ::ftruncate(static_cast<int>(f), static_cast<off_t>(size)) == 0;
}

// getservbyname_r is not on every system; the plain call's result lives in
// static storage, so lookups take turns.
std::optional<uint16_t> tcpServicePort(const std::string& name) {
  static std::mutex lookup;
  std::lock_guard lock(lookup);
  const servent* found = ::getservbyname(name.c_str(), "tcp");
  if (!found) return std::nullopt;
  return ntohs(static_cast<uint16_t>(found->s_port));
}

}  // namespace os
