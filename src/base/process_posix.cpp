/*
 * Ends the process at once through _exit, running no exit handlers.
 */
#include <unistd.h>

#include "base/fatal.hpp"

namespace ridover::platform {

void ImmediateExit(int code) { ::_exit(code); }

}  // namespace ridover::platform
