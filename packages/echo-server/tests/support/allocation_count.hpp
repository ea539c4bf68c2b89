#pragma once
// Counts the heap allocations a piece of test code makes, through AddressSanitizer's malloc
// hooks: ECHO_TEST_COUNTS_ALLOCATIONS is defined in a build that has them.
#include <gtest/gtest.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define ECHO_TEST_COUNTS_ALLOCATIONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ECHO_TEST_COUNTS_ALLOCATIONS 1
#endif
#endif

#ifdef ECHO_TEST_COUNTS_ALLOCATIONS
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));

namespace testalloc {

inline size_t gAllocations = 0;
inline void countAllocation(const volatile void*, size_t) { ++gAllocations; }
inline void ignoreFree(const volatile void*) {}

// Installed once for the whole test program: the sanitizer keeps only a few hook slots,
// and each installed copy would count every allocation again.
inline bool installAllocationCounter() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(countAllocation, ignoreFree) != 0;
  return installed;
}

// The allocations made while `fn` runs.
inline size_t allocationsDuring(const auto& fn) {
  EXPECT_TRUE(installAllocationCounter());
  const size_t before = gAllocations;
  fn();
  return gAllocations - before;
}

}  // namespace testalloc
#endif
