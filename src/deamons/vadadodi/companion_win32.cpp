// Stub until the Windows platform layer lands: the companion is not told.
#include "deamons/vadadodi/routes.hpp"

namespace ridover::vadadodi::routes {

void sendQuit(int) {}

}  // namespace ridover::vadadodi::routes
