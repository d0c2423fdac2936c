#include "standalone/filesd/operation/housekeeping.hpp"

#include <gtest/gtest.h>

#include <atomic>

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
  EXPECT_EQ(runsAt, (std::vector<Duration>{10s, 615s, 1220s}));
}

}  // namespace
}  // namespace ridover::operation
