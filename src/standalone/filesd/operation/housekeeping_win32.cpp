// Stub until the Windows platform layer lands: no heap figure (the watchdog
// then never sees the limit crossed).
#include "standalone/filesd/operation/housekeeping.hpp"

namespace ridover::operation {

uint64_t LiveHeapBytes() { return 0; }

}  // namespace ridover::operation
