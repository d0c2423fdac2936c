#include "base/memory.hpp"
#include "standalone/filesd/operation/housekeeping.hpp"

namespace ridover::operation {

// Live allocations of every heap of the process (the C runtime's among
// them), not the memory the heaps merely reserved from the system.
uint64_t LiveHeapBytes() { return CountHeaps().usedBytes; }

}  // namespace ridover::operation
