/*
 * Bodies of the two background tasks, both paced by the injected clock and ended through the stop
 * token: a Sleep that returns false ends the loop. The updater waits 10 s, then runs the script
 * and waits 600 s after each run ends. The watchdog reads the user name once, then every 30 s
 * converts the heap size to whole MiB. Above the limit it logs and sends a support bundle, leaving
 * more than 24 h between reports.
 */
#include "standalone/filesd/operation/housekeeping.hpp"

#include <optional>

#include "log/log.hpp"

namespace ridover::operation {

void updaterFn(Clock& clock, std::stop_token stop, const std::function<void()>& runUpdater) {
  // A stop during the first delay ends the task without any run.
  if (!clock.Sleep(kFirstUpdateDelay, stop)) return;
  do {
    runUpdater();
  } while (clock.Sleep(kUpdateInterval, stop));
}

void monitorResources(Clock& clock, std::stop_token stop, const WatchdogDeps& deps) {
  Result<std::string> user = deps.readUserName();
  if (!user) {
    log::Technical("Could not read main config %v", user.error());
    return;
  }
  // A read error ends the watchdog before its first sample. The name is read only once, so this
  // loop never sees later edits to the settings.
  const std::string userName = *user;
  std::optional<TimePoint> lastReport;
  while (clock.Sleep(kWatchdogInterval, stop)) {
    // Integer division rounds down: 401 MiB minus one byte gives 400, which does not exceed the
    // limit.
    const uint64_t mib = deps.heapBytes() / 1048576;
    if (mib <= kWatchdogLimitMiB) continue;
    const TimePoint now = clock.Monotonic();
    // A gap of exactly 24 h still holds the report back: after a report at 30 s, the next can only
    // come at the first sample after 86430 s.
    if (lastReport && now - *lastReport <= kWatchdogReportGap) continue;
    log::Technical("Memory consumption is too high: %d MBytes", mib);
    deps.sendBundle(userName, deps.managementHost);
    // Taken after sendBundle returns, so the gap is counted from the end of the send.
    lastReport = clock.Monotonic();
  }
}

}  // namespace ridover::operation
