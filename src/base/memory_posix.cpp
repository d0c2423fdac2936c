/*
 * Hands freed heap memory back to the system through glibc's malloc_trim.
 */
#include <malloc.h>

#include "base/memory.hpp"

namespace ridover {

void ReturnFreedMemory() { ::malloc_trim(0); }

}  // namespace ridover
