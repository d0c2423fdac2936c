/*
 * Decides when a scan runs and hands each step from the stepper thread to the scan loop. Requests
 * set gonnaDoStep_, and each stepper tick checks it along with the time since lastScan_. When a
 * step is due, the tick offers it under stepLock_ and waits until takeStep accepts it. doingStep_
 * blocks further offers until endStep clears it and restarts the period.
 */
#include "deamons/singleclient/steps.hpp"

#include <algorithm>

namespace ridover::singleclient {

Duration StepPeriod(int32_t scanIntervalMinutes) {
  // For example, 5 becomes 15 minutes and 2000 becomes 1440 minutes.
  const int32_t minutes = std::clamp(scanIntervalMinutes, kMinScanInterval, kMaxScanInterval);
  return std::chrono::minutes(minutes);
}

Steps::Steps(Clock& clock) : clock_(clock), lastScan_(clock.Monotonic()) {}

void Steps::pleaseDoStep() {
  std::lock_guard g(stepLock_);
  gonnaDoStep_ = true;
}

void Steps::pleaseDoStepWithFunc(const std::function<void()>& f) {
  f();
  pleaseDoStep();
}

void Steps::pleaseDoStepWithGuardedFunc(const std::function<void()>& f) {
  std::lock_guard g(stepLock_);
  f();
  gonnaDoStep_ = true;
}

void Steps::stepper(const std::function<int32_t()>& scanInterval, std::stop_token stop) {
  while (clock_.Sleep(kStepperTick, stop)) {
    if (!tick(StepPeriod(scanInterval()), stop)) return;
  }
}

bool Steps::tick(Duration period, std::stop_token stop) {
  std::lock_guard g(stepLock_);
  if (doingStep_) return true;
  // The time must be strictly later than the period: at exactly lastScan_ plus the period, no step
  // is due yet.
  if (!gonnaDoStep_ && clock_.Monotonic() <= lastScan_ + period) return true;
  doingStep_ = true;
  gonnaDoStep_ = false;
  std::unique_lock hand(handMu_);
  offered_ = true;
  handCv_.notify_all();
  // The wait ends with true once takeStep has cleared offered_; false means the stop came first.
  if (handCv_.wait(hand, stop, [&] { return !offered_; })) return true;
  // Stopped before the scan loop came: withdraw the step, keep the request.
  offered_ = false;
  doingStep_ = false;
  gonnaDoStep_ = true;
  return false;
}

bool Steps::takeStep(std::stop_token stop) {
  std::unique_lock hand(handMu_);
  if (!handCv_.wait(hand, stop, [&] { return offered_; })) return false;
  offered_ = false;
  handCv_.notify_all();
  return true;
}

void Steps::endStep() {
  std::lock_guard g(stepLock_);
  doingStep_ = false;
  lastScan_ = clock_.Monotonic();
}

bool Steps::gonnaDoStep() const {
  std::lock_guard g(stepLock_);
  return gonnaDoStep_;
}

bool Steps::doingStep() const {
  std::lock_guard g(stepLock_);
  return doingStep_;
}

TimePoint Steps::lastScan() const {
  std::lock_guard g(stepLock_);
  return lastScan_;
}

}  // namespace ridover::singleclient
