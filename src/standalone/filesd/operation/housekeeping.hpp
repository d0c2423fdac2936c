#pragma once
// The two background tasks that run beside the agent for its whole life: the
// update script runner and the memory watchdog.
#include <functional>
#include <stop_token>

#include "base/clock.hpp"

namespace ridover::operation {

inline constexpr auto kFirstUpdateDelay = std::chrono::seconds(10);
inline constexpr auto kUpdateInterval = std::chrono::seconds(600);

// Runs `runUpdater` 10 s after start, then 600 s after the end of each run.
void updaterFn(Clock& clock, std::stop_token stop, const std::function<void()>& runUpdater);

}  // namespace ridover::operation
