#include "standalone/filesd/operation/housekeeping.hpp"

namespace ridover::operation {

void updaterFn(Clock& clock, std::stop_token stop, const std::function<void()>& runUpdater) {
  if (!clock.Sleep(kFirstUpdateDelay, stop)) return;
  do {
    runUpdater();
  } while (clock.Sleep(kUpdateInterval, stop));
}

}  // namespace ridover::operation
