#include <malloc.h>

#include "base/memory.hpp"

namespace ridover {

void ReturnFreedMemory() { ::_heapmin(); }

}  // namespace ridover
