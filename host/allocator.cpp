#include "host/allocator.h"

#include <algorithm>
#include <thread>  // with the C library's own headers, which define __GLIBC__

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zezido::host {

void limitAllocatorArenas() {
#if defined(__GLIBC__)
  // Two arenas per core at most; glibc's own default is eight per core.
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  mallopt(M_ARENA_MAX, static_cast<int>(2 * cores));
  // Fixed thresholds. glibc otherwise raises both each time a large mapped block is freed (up to
  // 32 MiB and 64 MiB): frames and outputs then come from the arenas, and every arena keeps up to
  // twice the largest freed block at its top for good, which malloc_trim does not release either.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
#endif
}

void returnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace zezido::host
