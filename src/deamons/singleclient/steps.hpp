#pragma once
// When a client scans: steps requested by the client's tasks and steps due
// because the scan interval has passed are handed one at a time from the
// stepper to the scan loop.
//
// The hand-over has no room: the stepper waits, holding stepLock, until the
// scan loop takes the step. The scan loop never takes stepLock before it has
// received, and the end of a scan takes it only after the hand-over is over,
// so the two cannot deadlock. Requests made while a scan runs wait in
// gonnaDoStep and coalesce into one further scan.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>

#include "base/clock.hpp"

namespace ridover::singleclient {

inline constexpr int32_t kDefaultScanInterval = 240;  // minutes
inline constexpr int32_t kMinScanInterval = 15;
inline constexpr int32_t kMaxScanInterval = 1440;
inline constexpr auto kStepperTick = std::chrono::seconds(1);

// The period between scans for a scan interval in minutes (already defaulted:
// 0 has become 240), held between 15 and 1440 minutes.
Duration StepPeriod(int32_t scanIntervalMinutes);

class Steps {
 public:
  explicit Steps(Clock& clock);

  void pleaseDoStep();
  // Runs `f` without any lock, then requests a step.
  void pleaseDoStepWithFunc(const std::function<void()>& f);
  // Runs `f` under stepLock, so that no step is handed over meanwhile, then
  // requests a step.
  void pleaseDoStepWithGuardedFunc(const std::function<void()>& f);

  // The stepper, until `stop`: every second, hands a step over when one was
  // requested or the period since the last scan has passed. `scanInterval` is
  // asked on every tick for the configured interval in minutes (it is where
  // an unset interval becomes the default).
  void stepper(const std::function<int32_t()>& scanInterval, std::stop_token stop);
  // One tick of the stepper, after its wait. False when stopped during the
  // hand-over.
  bool tick(Duration period, std::stop_token stop);

  // The scan loop's side of the hand-over: waits for the next step. False
  // when stopped first.
  bool takeStep(std::stop_token stop);
  // Every way out of a scan ends here: the next step may be handed over and
  // the period counts from now.
  void endStep();

  bool gonnaDoStep() const;
  bool doingStep() const;
  TimePoint lastScan() const;

 private:
  Clock& clock_;
  mutable std::mutex stepLock_;
  bool gonnaDoStep_ = false;
  bool doingStep_ = false;
  TimePoint lastScan_;  // on the clock's monotonic reading

  // The room-less queue doStep.
  std::mutex handMu_;
  std::condition_variable_any handCv_;
  bool offered_ = false;
};

}  // namespace ridover::singleclient
