// Stub until the Windows platform layer lands.
#include "standalone/filesd/operation/service.hpp"

namespace ridover::operation {

Error OpenEventSource() { return Error::New("event source: not supported on Windows yet"); }

}  // namespace ridover::operation
