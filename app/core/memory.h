// How the server hands memory back to the system. glibc's allocator keeps
// what a burst of requests freed (a busy day's message list is thousands of
// small blocks per request, and thirty of those at once are a hundred MiB),
// and after a large answer it raises its own threshold for mapping big
// blocks, so later big answers come from the heap and stay resident.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vc::core {

// Once at start, before any other thread: keeps the allocator to a few
// arenas however many threads ask at once.
void tune_allocator();

// Returns the free memory of the heaps to the system. Costs a walk of the
// heaps: for after a burst of work, not for every request.
void release_free_memory();

// Calls release_free_memory() every `period` on a thread of its own, until
// destroyed.
class MemoryReleaser {
 public:
  explicit MemoryReleaser(std::chrono::milliseconds period);
  ~MemoryReleaser();
  MemoryReleaser(const MemoryReleaser&) = delete;
  MemoryReleaser& operator=(const MemoryReleaser&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vc::core
