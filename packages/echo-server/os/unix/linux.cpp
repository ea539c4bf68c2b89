// The OS services on Linux: the Linux-only calls that make them cheapest.
#include <fcntl.h>
#include <netdb.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <ctime>

#include "os/os.hpp"

namespace os {

// Thousands of open connections need more descriptors than the usual soft
// limit allows; the hard limit is ours to take.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// The coarse clock is read from memory the kernel updates each tick: no
// system call, and exact enough for a value shown in whole seconds.
std::time_t coarseUnixSeconds() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return ts.tv_sec;
}

// Populated at once: a body is written into every page it gets, and one
// fault per page costs more than the reading does.
void* mapPages(size_t n) {
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// The pages move without being copied.
void* remapPages(void* p, size_t oldSize, size_t newSize) {
  void* q = ::mremap(p, oldSize, newSize, MREMAP_MAYMOVE);
  return q == MAP_FAILED ? nullptr : q;
}

// A file with no name at all: nothing to remove, even after a crash.
File openSpillFile(const std::string& directory) {
  return ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

bool reserveFileSpace(File f, uint64_t size) {
  return ::posix_fallocate(static_cast<int>(f), 0, static_cast<off_t>(size)) == 0;
}

std::optional<uint16_t> tcpServicePort(const std::string& name) {
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  if (getservbyname_r(name.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) != 0 || !found)
    return std::nullopt;
  return ntohs(static_cast<uint16_t>(found->s_port));
}

}  // namespace os
