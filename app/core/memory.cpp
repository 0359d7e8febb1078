#include "app/core/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vc::core {

void tune_allocator() {
#if defined(__GLIBC__)
  // The threshold for mapping big blocks is left to glibc: fixed low, every
  // big answer maps and faults in fresh pages, which doubled the CPU time of
  // today's message list on this machine. What big answers leave behind is
  // handed back by release_free_memory instead.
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

MemoryReleaser::MemoryReleaser(std::chrono::milliseconds period)
    : thread_([this, period] {
        std::unique_lock lock(mu_);
        while (!wake_.wait_for(lock, period, [this] { return stop_; })) {
          lock.unlock();
          release_free_memory();
          lock.lock();
        }
      }) {}

MemoryReleaser::~MemoryReleaser() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

}  // namespace vc::core
