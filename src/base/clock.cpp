/*
 * Implements the real clock as a single static instance and ManualClock, whose time moves only
 * through Advance. In ManualClock one mutex guards the time, the sleeper count and the sleep log.
 * One condition variable wakes both the sleepers and the test helpers that wait on those counts,
 * so every change notifies all waiters.
 */
#include "base/clock.hpp"

namespace ridover {
namespace {

class Real final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  TimePoint Monotonic() const override {
    // Steady-clock ticks are stored in a system_clock time point, so only the difference between
    // two readings means anything.
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::steady_clock::now().time_since_epoch()));
  }
  bool Sleep(Duration d, std::stop_token stop) override {
    if (d <= Duration::zero()) return !stop.stop_requested();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    const auto deadline = std::chrono::steady_clock::now() + d;
    // The predicate is never true, so the wait ends only at the deadline or when stop is
    // requested; the stop state then decides the result.
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

Clock& RealClock() {
  static Real clock;
  return clock;
}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

TimePoint ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualClock::Sleep(Duration d, std::stop_token stop) {
  std::unique_lock lock(mu_);
  log_.push_back(d);
  // The deadline is fixed on entry, so Advance calls made before this point do not count toward
  // this sleep.
  const TimePoint deadline = now_ + d;
  ++sleepers_;
  cv_.notify_all();
  const bool done = cv_.wait(lock, stop, [&] { return now_ >= deadline; });
  --sleepers_;
  cv_.notify_all();
  return done;
}

void ManualClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  cv_.notify_all();
}

size_t ManualClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool ManualClock::WaitForSleepers(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

size_t ManualClock::SleepCalls() const {
  std::lock_guard lock(mu_);
  return log_.size();
}

bool ManualClock::WaitForSleepCalls(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return log_.size() >= n; });
}

std::vector<Duration> ManualClock::SleepLog() const {
  std::lock_guard lock(mu_);
  return log_;
}

}  // namespace ridover
