/*
 * Drives the updater and the watchdog on a manual clock inside Tasks. Each step advances the
 * clock, then waits until the task is asleep again (and, for the watchdog, has taken its sample),
 * so the assertions never race the task thread. The updater test checks the run times. The
 * watchdog tests check the threshold, the 24 h report gap and the early exit on undecodable
 * settings.
 */
#include "standalone/filesd/operation/housekeeping.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/task.hpp"

namespace ridover::operation {
namespace {

using namespace std::chrono_literals;

TEST(Updater, FirstRunAfterTenSecondsThenTenMinutesAfterEachEnd) {
  ManualClock clock;
  const TimePoint start = clock.Now();
  std::vector<Duration> runsAt;
  std::atomic<int> runs{0};
  Task t("updater", [&](std::stop_token st) {
    updaterFn(clock, st, [&] {
      runsAt.push_back(clock.Now() - start);
      clock.Advance(5s);  // the script itself takes 5 s
      ++runs;
    });
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // At 9 s into the 10 s first delay nothing has run yet; the next second triggers the first run.
  clock.Advance(9s);
  EXPECT_EQ(runs, 0);
  clock.Advance(1s);
  for (int i = 0; i < 2; ++i) {
    while (clock.Sleepers() != 1 || runs != i + 1) ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(600s);
  }
  while (runs != 3) ASSERT_TRUE(clock.WaitForSleepers(1));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  t.RequestStop();
  t.Join();
  // A 10 s first delay, then 600 s after each 5 s run: 10+5+600 = 615 and 615+5+600 = 1220.
  EXPECT_EQ(runsAt, (std::vector<Duration>{10s, 615s, 1220s}));
}

}  // namespace
}  // namespace ridover::operation

namespace ridover::operation {
namespace {

using namespace std::chrono_literals;

// Fake dependencies: every heap read counts as a sample, and sent bundles are recorded under a
// mutex because the watchdog thread appends while the test reads.
struct WatchdogRig {
  ManualClock clock;
  std::atomic<uint64_t> heap{0};
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> sent;
  std::atomic<int> samples{0};
  WatchdogDeps Deps(Result<std::string> user) {
    WatchdogDeps d;
    d.readUserName = [user] { return user; };
    d.heapBytes = [this] {
      ++samples;
      return heap.load();
    };
    d.sendBundle = [this](const std::string& u, const std::string& host) {
      std::lock_guard lock(mu);
      sent.emplace_back(u, host);
    };
    d.managementHost = "mgmt.example:443";
    return d;
  }
  // One 30 s round: advance and wait until the sample was taken and the task
  // sleeps again.
  void Round() {
    const int before = samples;
    clock.Advance(30s);
    while (samples == before || clock.Sleepers() == 0) ASSERT_TRUE(clock.WaitForSleepers(1));
  }
  size_t Sent() {
    std::lock_guard lock(mu);
    return sent.size();
  }
};

TEST(Watchdog, ThresholdIsAbove400MiBRoundedDown) {
  WatchdogRig rig;
  Task t("watchdog", [&](std::stop_token st) { monitorResources(rig.clock, st, rig.Deps(std::string("alice"))); });
  ASSERT_TRUE(rig.clock.WaitForSleepers(1));
  rig.heap = 401ull * 1048576 - 1;  // 400 MiB once rounded down
  rig.Round();
  EXPECT_EQ(rig.Sent(), 0u);
  // Exactly 401 MiB stays 401 after rounding, which is above the limit, so one bundle goes out.
  rig.heap = 401ull * 1048576;
  rig.Round();
  ASSERT_EQ(rig.Sent(), 1u);
  EXPECT_EQ(rig.sent[0], (std::pair<std::string, std::string>{"alice", "mgmt.example:443"}));
  t.RequestStop();
}

TEST(Watchdog, AtMostOneReportPer24Hours) {
  WatchdogRig rig;
  Task t("watchdog", [&](std::stop_token st) { monitorResources(rig.clock, st, rig.Deps(std::string("bob"))); });
  ASSERT_TRUE(rig.clock.WaitForSleepers(1));
  rig.heap = 500ull * 1048576;
  rig.Round();  // first sample above the limit reports at once
  EXPECT_EQ(rig.Sent(), 1u);
  // 24 h later exactly (2880 rounds of 30 s) is not yet "more than 24 h".
  for (int i = 0; i < 2880; ++i) rig.Round();
  EXPECT_EQ(rig.Sent(), 1u);
  // One more round makes the gap 86430 s, more than 24 h, so the second report goes out.
  rig.Round();
  EXPECT_EQ(rig.Sent(), 2u);
  t.RequestStop();
}

TEST(Watchdog, UndecodableSettingsEndTheWatchdog) {
  WatchdogRig rig;
  // An empty stop token is enough because the error return comes before any sleep.
  monitorResources(rig.clock, {}, rig.Deps(Fail(Error::New("bad json"))));
  EXPECT_TRUE(rig.clock.SleepLog().empty());
  EXPECT_EQ(rig.samples, 0);
}

}  // namespace
}  // namespace ridover::operation
