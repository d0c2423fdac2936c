#include <malloc.h>

#include "standalone/filesd/operation/housekeeping.hpp"

namespace ridover::operation {

uint64_t LiveHeapBytes() {
  const struct mallinfo2 info = ::mallinfo2();
  // Small chunks in use plus the large ones the allocator mapped on its own.
  return static_cast<uint64_t>(info.uordblks) + static_cast<uint64_t>(info.hblkhd);
}

}  // namespace ridover::operation
