#pragma once
// Memory the process no longer uses goes back to the operating system.
#include <cstdint>

namespace ridover {

// Returns freed heap memory to the operating system, as far as the allocator
// can. A long-lived task calls it after a phase that allocated a lot.
void ReturnFreedMemory();

#ifdef _WIN32
// The blocks of every heap of the process, each heap walked under its lock so
// that other threads' allocations cannot cut the walk short.
struct HeapCensus {
  uint64_t usedBlocks = 0;
  uint64_t usedBytes = 0;
  uint64_t freeBlocks = 0;
  uint64_t freeBytes = 0;
  // False when a heap could not be walked to its end (or not at all).
  bool complete = true;
};
HeapCensus CountHeaps();
#endif

}  // namespace ridover
