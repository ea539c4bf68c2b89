// Moving pages where the system has no call for it: a copy into new pages.
#include <cstring>

#include "os/os.hpp"

namespace os {

// A new mapping, the contents copied, and the old mapping given back.
void* remapPages(void* p, size_t oldSize, size_t newSize) {
  void* q = mapPages(newSize);
  if (!q) return nullptr;
  std::memcpy(q, p, oldSize < newSize ? oldSize : newSize);
  unmapPages(p, oldSize);
  return q;
}

}  // namespace os
