/*
 * Tests the process entry: how the first argument picks the mode, and that Main runs the agent in
 * that mode and sends the stop request. It also checks that Main asks the injected clock for a
 * single 3 s wait and then returns 0.
 */
#include "standalone/filesd/operation/entry.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace ridover::operation {
namespace {

using namespace std::chrono_literals;

// Matching is exact and case-sensitive on the first argument only. Later arguments never change
// the mode, and any other first word means stop only, including an empty one or one with a
// trailing space.
TEST(Entry, ArgumentTable) {
  struct Case {
    std::vector<std::string> args;
    Mode want;
  } cases[] = {
      {{}, Mode::kService},
      {{"start"}, Mode::kService},
      {{"start", "extra"}, Mode::kService},
      {{"debug"}, Mode::kConsole},
      {{"debug", "x"}, Mode::kConsole},
      {{"Debug"}, Mode::kStopOnly},
      {{"START"}, Mode::kStopOnly},
      {{"stop"}, Mode::kStopOnly},
      {{""}, Mode::kStopOnly},
      {{"debug "}, Mode::kStopOnly},
  };
  for (const auto& c : cases) EXPECT_EQ(ModeOf(c.args), c.want) << (c.args.empty() ? "<none>" : c.args[0]);
}

TEST(Entry, EveryRunEndsWithStopRequestAndThreeSecondWait) {
  struct Case {
    std::vector<std::string> args;
    std::optional<bool> runDebug;  // nullopt: Run must not be called
  } cases[] = {{{"debug"}, true}, {{}, false}, {{"stop"}, std::nullopt}};
  for (const auto& c : cases) {
    ManualClock clock;
    std::vector<std::string> events;
    Entry entry;
    entry.clock = &clock;
    entry.run = [&](const std::string& exe, bool debug) {
      EXPECT_EQ(exe, "/opt/ridover/ridover");
      events.push_back(debug ? "run debug" : "run service");
    };
    entry.sendStop = [&] { events.push_back("stop"); };
    int code = -1;
    // Main runs on its own thread because it blocks in the manual clock's sleep until the test
    // advances the clock.
    std::jthread main([&] { code = Main(c.args, "/opt/ridover/ridover", entry); });
    // Waits until Main is asleep; the sleep log then shows that it asked for exactly one 3 s wait.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(clock.SleepLog(), std::vector<Duration>{3s});
    clock.Advance(3s);
    main.join();
    EXPECT_EQ(code, 0);
    std::vector<std::string> want;
    // Expected order: the run in the chosen mode (none for stop), then the stop request.
    if (c.runDebug) want.push_back(*c.runDebug ? "run debug" : "run service");
    want.push_back("stop");
    EXPECT_EQ(events, want);
  }
}

}  // namespace
}  // namespace ridover::operation
