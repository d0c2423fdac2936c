#include <cstdlib>

#include "base/fatal.hpp"

namespace ridover::platform {

void ImmediateExit(int code) { std::_Exit(code); }

}  // namespace ridover::platform
