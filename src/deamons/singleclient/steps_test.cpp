#include "deamons/singleclient/steps.hpp"

#include <gtest/gtest.h>

#include "deamons/singleclient/testing.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/task.hpp"

namespace ridover::singleclient {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(StepPeriod, HeldBetween15And1440Minutes) {
  const struct {
    int32_t interval;
    Duration period;
  } cases[] = {{5, minutes(15)}, {15, minutes(15)}, {240, minutes(240)}, {2000, minutes(1440)},
               {-7, minutes(15)}, {1440, minutes(1440)}};
  for (const auto& c : cases) EXPECT_EQ(StepPeriod(c.interval), c.period) << c.interval;
}

// Bounded wait on real time for a condition another task makes true; a
// synchronisation point, not a wait for protocol time.

// A stepper and a scan loop on a manual clock. Each scan waits until the test
// lets it end.
class StepperFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    stepper_ = Task("stepper", [this](std::stop_token stop) { steps_.stepper([this] { return interval_.load(); }, stop); });
    scanLoop_ = Task("scan loop", [this](std::stop_token stop) {
      while (steps_.takeStep(stop)) {
        {
          std::lock_guard g(mu_);
          scanStarts_.push_back(clock_.Now());
        }
        if (!finish_.Pop(stop)) return;
        steps_.endStep();
      }
    });
    ASSERT_TRUE(clock_.WaitForSleepers(1));
  }
  void TearDown() override {
    stepper_.RequestStop();
    scanLoop_.RequestStop();
  }

  // Moves time on by `d` and waits until the stepper has made its tick and is
  // back in its wait.
  void tickAfter(Duration d) {
    const size_t before = clock_.SleepLog().size();
    clock_.Advance(d);
    ASSERT_TRUE(testing::Eventually([&] { return clock_.SleepLog().size() > before && clock_.Sleepers() == 1; }));
  }
  size_t scans() {
    std::lock_guard g(mu_);
    return scanStarts_.size();
  }
  TimePoint scanStart(size_t i) {
    std::lock_guard g(mu_);
    return scanStarts_.at(i);
  }
  void endScan() {
    finish_.Push(true);
    ASSERT_TRUE(testing::Eventually([&] { return !steps_.doingStep(); }));
  }

  ManualClock clock_;
  Steps steps_{clock_};
  std::atomic<int32_t> interval_{240};
  Channel<bool> finish_{1};
  std::mutex mu_;
  std::vector<TimePoint> scanStarts_;
  Task stepper_, scanLoop_;
};

TEST_F(StepperFixture, ScansWhenThePeriodHasPassedSinceTheLastScanEnded) {
  const TimePoint start = clock_.Now();
  tickAfter(minutes(239));
  EXPECT_EQ(scans(), 0u);
  tickAfter(minutes(1));  // exactly the period: not later than it yet
  EXPECT_EQ(scans(), 0u);
  tickAfter(seconds(1));
  ASSERT_TRUE(testing::Eventually([&] { return scans() == 1; }));
  EXPECT_EQ(scanStart(0) - start, minutes(240) + seconds(1));

  // The scan takes 10 minutes; the next one comes 240 minutes after its end.
  tickAfter(minutes(10));
  endScan();
  const TimePoint ended = clock_.Now();
  tickAfter(minutes(240));
  EXPECT_EQ(scans(), 1u);
  tickAfter(seconds(1));
  ASSERT_TRUE(testing::Eventually([&] { return scans() == 2; }));
  EXPECT_EQ(scanStart(1) - ended, minutes(240) + seconds(1));
  endScan();
}

TEST_F(StepperFixture, RequestsDuringAScanCoalesceIntoOneScanRightAfterIt) {
  steps_.pleaseDoStep();
  tickAfter(seconds(1));
  ASSERT_TRUE(testing::Eventually([&] { return scans() == 1; }));

  for (int i = 0; i < 3; ++i) steps_.pleaseDoStep();
  for (int i = 0; i < 5; ++i) tickAfter(seconds(1));
  EXPECT_EQ(scans(), 1u) << "no step is handed over while one runs";
  endScan();
  const TimePoint ended = clock_.Now();

  tickAfter(seconds(1));
  ASSERT_TRUE(testing::Eventually([&] { return scans() == 2; }));
  EXPECT_EQ(scanStart(1) - ended, seconds(1));
  endScan();
  for (int i = 0; i < 5; ++i) tickAfter(seconds(1));
  EXPECT_EQ(scans(), 2u) << "three requests made one scan";
}

TEST_F(StepperFixture, ShortIntervalsAreRaisedTo15Minutes) {
  interval_ = 5;
  tickAfter(minutes(5) + seconds(1));
  EXPECT_EQ(scans(), 0u);
  tickAfter(minutes(10));
  ASSERT_TRUE(testing::Eventually([&] { return scans() == 1; }));
  endScan();
}

TEST(Steps, AStoppedHandOverIsWithdrawn) {
  ManualClock clock;
  Steps steps(clock);
  steps.pleaseDoStep();
  std::stop_source stop;
  std::atomic<bool> result{true};
  std::thread t([&] { result = steps.tick(minutes(240), stop.get_token()); });
  // Whether the stop comes before or during the hand-over, the step is not lost.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop.request_stop();
  t.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(steps.doingStep());
  EXPECT_TRUE(steps.gonnaDoStep());
}

}  // namespace
}  // namespace ridover::singleclient
