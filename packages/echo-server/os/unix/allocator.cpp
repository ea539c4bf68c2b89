// The allocator's tuning on POSIX systems: glibc's, where it is the
// allocator (Linux, the generic build there too); the system allocators of
// the others keep their own policies.
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include "os/os.hpp"

namespace os {

// Fixed thresholds: buffers of 256 KiB and more get mappings of their own,
// returned whole when freed, while up to 1 MiB freed at the top of a
// thread's heap is kept for the next request instead of being handed back
// and faulted in again. glibc otherwise raises the mapping threshold after
// the first large free, and large bodies then stay in the heap. It would
// also add heaps up to eight per CPU, each reserving 64 MiB of address
// space and keeping freed memory of its own.
void tuneAllocator(unsigned arenas) {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  mallopt(M_ARENA_MAX, static_cast<int>(arenas));
#else
  (void)arenas;
#endif
}

// Every heap's free pages, not only those at the top of the main one.
void returnFreeMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace os
