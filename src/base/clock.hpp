#pragma once
// The one source of "now" and of every wait. Production uses RealClock();
// tests hand a ManualClock to the component under test and move time by hand,
// so a one-hour timer or a 64-second back-off is checked in microseconds.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <vector>

namespace ridover {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // A reading that only moves forward, for intervals and deadlines: setting
  // the wall clock must neither stall a timer nor fire a deadline early. Only
  // differences between two readings mean anything. A manual clock has one
  // time for both.
  virtual TimePoint Monotonic() const { return Now(); }
  // Waits for `d`. Returns false when `stop` was requested before the time was up.
  virtual bool Sleep(Duration d, std::stop_token stop = {}) = 0;
};

// The wall clock; waits are measured on the monotonic clock.
Clock& RealClock();

// A clock that moves only when told. Sleepers wake when Advance passes their
// deadline or their stop token fires.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));

  TimePoint Now() const override;
  bool Sleep(Duration d, std::stop_token stop = {}) override;

  // Moves time forward by `d` and wakes every sleeper whose deadline passed.
  void Advance(Duration d);
  // Number of threads currently inside Sleep.
  size_t Sleepers() const;
  // Blocks (on real time, bounded by `timeout`) until at least `n` threads
  // sleep; the way a test waits for a task to reach its next wait.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Every duration passed to Sleep so far, in call order.
  std::vector<Duration> SleepLog() const;
  // Number of Sleep calls so far (the length of SleepLog, without the copy).
  size_t SleepCalls() const;
  // Blocks (on real time, bounded by `timeout`) until at least `n` Sleep calls
  // have been made: after an Advance, the way a test waits until the woken
  // tasks have done their work and gone back to waiting.
  bool WaitForSleepCalls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  TimePoint now_;
  size_t sleepers_ = 0;
  std::vector<Duration> log_;
};

}  // namespace ridover
