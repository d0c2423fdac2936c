#pragma once
// The two background tasks that run beside the agent for its whole life: the
// update script runner and the memory watchdog.
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "base/error.hpp"

#include "base/clock.hpp"

namespace ridover::operation {

inline constexpr auto kFirstUpdateDelay = std::chrono::seconds(10);
inline constexpr auto kUpdateInterval = std::chrono::seconds(600);

// Runs `runUpdater` 10 s after start, then 600 s after the end of each run.
void updaterFn(Clock& clock, std::stop_token stop, const std::function<void()>& runUpdater);

inline constexpr auto kWatchdogInterval = std::chrono::seconds(30);
inline constexpr auto kWatchdogReportGap = std::chrono::seconds(86400);
inline constexpr uint64_t kWatchdogLimitMiB = 400;

// What the watchdog needs from the rest of the agent.
struct WatchdogDeps {
  // The settings file's user name. An empty name when the file cannot be read;
  // an error when it was read but cannot be decoded.
  std::function<Result<std::string>()> readUserName;
  // Bytes of heap the process has allocated now (live allocations).
  std::function<uint64_t()> heapBytes;
  // Sends a "[MEMORY]" support bundle for `user` to `restApiAddr` with no
  // agent key; the outcome does not matter to the watchdog.
  std::function<void(const std::string& user, const std::string& restApiAddr)> sendBundle;
  // The management host the bundle goes to.
  std::string managementHost;
};

// Samples the heap every 30 s; above 400 MiB it logs and sends a bundle, at
// most once per 24 h.
void monitorResources(Clock& clock, std::stop_token stop, const WatchdogDeps& deps);

// Live heap bytes of this process as the allocator counts them.
uint64_t LiveHeapBytes();

}  // namespace ridover::operation
