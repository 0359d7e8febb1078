// How the server hands memory back to the system. glibc's allocator keeps
// what a burst of requests freed, and after a large answer it raises its own
// threshold for mapping big blocks, so later big answers come from the heap
// and stay resident after they are freed.
#pragma once

namespace vc::core {

// Once at start, before any other thread: fixes the threshold for mapped
// blocks (a big answer's buffers go back to the system when freed) and keeps
// the allocator to a few arenas however many threads ask at once.
void tune_allocator();

// Returns the free memory at the top of the heaps and their free pages to the
// system. Costs a walk of the heaps: call it when a burst of work ends, not per
// request.
void release_free_memory();

}  // namespace vc::core
