#include <malloc.h>

#include "base/memory.hpp"

namespace ridover {

// The C runtime's heap gives its unused pages back to the system.
void ReturnFreedMemory() { (void)::_heapmin(); }

}  // namespace ridover
