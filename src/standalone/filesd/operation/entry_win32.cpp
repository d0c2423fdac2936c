// Stub until the Windows platform layer lands.
#include "standalone/filesd/operation/entry.hpp"

namespace ridover::operation {

Error SendStopRequest(uint16_t) { return Error::New("stop request: not supported on Windows yet"); }

std::string ExecutablePath(const std::string& argv0) { return argv0; }

}  // namespace ridover::operation
