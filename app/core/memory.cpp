#include "app/core/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vc::core {

void tune_allocator() {
#if defined(__GLIBC__)
  // Blocks from 256 KiB up (a page of JSON, a list of today's messages) are
  // mapped on their own and unmapped when freed; setting it also stops the
  // threshold from growing after each such block.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Two arenas: the server's threads are the cores plus one, and a few
  // allocations waiting on a lock cost less than one idle arena each.
  mallopt(M_ARENA_MAX, 2);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace vc::core
