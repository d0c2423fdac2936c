// Stub until the Windows platform layer lands: no library function is found,
// so every snapshot call fails with the layer's own error.
#include "utils/vss/com.hpp"

namespace ridover::vss {

const Provider& PlatformProvider() {
  static const Provider none{};
  return none;
}

}  // namespace ridover::vss
