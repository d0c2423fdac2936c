#include <malloc.h>

#include "standalone/filesd/operation/housekeeping.hpp"

namespace ridover::operation {

// The C runtime heap's blocks in use: live allocations, not the memory the
// heap merely reserved from the system.
uint64_t LiveHeapBytes() {
  uint64_t used = 0;
  _HEAPINFO entry{};
  entry._pentry = nullptr;
  while (::_heapwalk(&entry) == _HEAPOK) {
    if (entry._useflag == _USEDENTRY) used += entry._size;
  }
  return used;
}

}  // namespace ridover::operation
