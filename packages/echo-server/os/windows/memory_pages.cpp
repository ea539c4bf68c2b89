// Memory pages on Windows: virtual memory reserved and committed together.
// Moving them is any/remap_by_copy.cpp's, as Windows has no call for it.
#include "os/os.hpp"
#include "os/windows/win32.hpp"

namespace os {

// Committed at once, so a body that gets its memory can fill it.
void* mapPages(size_t n) { return VirtualAlloc(nullptr, n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE); }

void unmapPages(void* p, size_t) { VirtualFree(p, 0, MEM_RELEASE); }

}  // namespace os
