#include <malloc.h>
#include <windows.h>

#include <vector>

#include "base/memory.hpp"

namespace ridover {

// The C runtime's heap gives its unused pages back to the system.
void ReturnFreedMemory() { (void)::_heapmin(); }

HeapCensus CountHeaps() {
  HeapCensus census;
  std::vector<HANDLE> heaps(32);
  for (;;) {
    const DWORD n = ::GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
    if (n == 0) {
      census.complete = false;
      return census;
    }
    if (n <= heaps.size()) {
      heaps.resize(n);
      break;
    }
    // Heaps were made since the count; ask again with room for them.
    heaps.resize(n + 8);
  }
  for (HANDLE heap : heaps) {
    // Another thread's free can merge the entry a walk stands on, which ends
    // an unlocked walk early and hides everything after it. A heap made
    // without serialization cannot be locked; it is left out.
    if (!::HeapLock(heap)) {
      census.complete = false;
      continue;
    }
    PROCESS_HEAP_ENTRY entry{};
    entry.lpData = nullptr;
    while (::HeapWalk(heap, &entry)) {
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
        ++census.usedBlocks;
        census.usedBytes += entry.cbData;
      } else if (!(entry.wFlags & (PROCESS_HEAP_REGION | PROCESS_HEAP_UNCOMMITTED_RANGE))) {
        ++census.freeBlocks;
        census.freeBytes += entry.cbData;
      }
    }
    if (::GetLastError() != ERROR_NO_MORE_ITEMS) census.complete = false;
    ::HeapUnlock(heap);
  }
  return census;
}

}  // namespace ridover
