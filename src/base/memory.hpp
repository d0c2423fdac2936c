#pragma once
// Memory the process no longer uses goes back to the operating system.

namespace ridover {

// Returns freed heap memory to the operating system, as far as the allocator
// can. A long-lived task calls it after a phase that allocated a lot.
void ReturnFreedMemory();

}  // namespace ridover
