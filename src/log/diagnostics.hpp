#pragma once
// What a support bundle carries beside the log lines: a dump of the running
// tasks with the current call stack, and the allocator's heap profile. Both are
// logged at debug level, their sizes first.
#include <cstddef>

namespace ridover::log {

inline constexpr size_t kStackBufferSize = 1048576;

void StackTrace();
void MemTrace();

}  // namespace ridover::log
