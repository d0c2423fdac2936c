/*
 * Checks that StackTrace lists a running task with its state plus the current backtrace, and that
 * each dump's announced size matches what was logged. The cache keeps the lines while the console
 * discards them.
 */
#include "log/diagnostics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "base/task.hpp"
#include "log/log.hpp"

namespace ridover::log {
namespace {

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    SetCache(true);
    SetOutputForTest([](std::string_view) {});
  }
  void TearDown() override { ResetForTest(); }
  // The message of the cached line that starts with `prefix`.
  static std::string Message(const std::string& prefix) {
    const auto cache = GetCache();
    for (const auto& line : *cache) {
      const auto pos = line.find(';' + prefix);
      // Only level-1 (debug) lines match, and the returned message keeps its trailing newline.
      if (line.starts_with("1;") && pos != std::string::npos) return line.substr(pos + 1);
    }
    return "";
  }
};

TEST_F(DiagnosticsTest, StackTraceListsRunningTasksAndGivesItsSizeFirst) {
  std::atomic<bool> ready{false};
  // The task sets its state and then spins until stopped, so it is still listed while StackTrace
  // runs.
  Task t("uploader", [&](std::stop_token st) {
    SetTaskState("waiting for ticket");
    ready = true;
    while (!st.stop_requested()) std::this_thread::yield();
  });
  while (!ready) std::this_thread::yield();
  StackTrace();
  t.RequestStop();
  t.Join();
  const std::string dump = Message("Stack trace:\n");
  ASSERT_FALSE(dump.empty());
  EXPECT_TRUE(std::regex_search(dump, std::regex("task \\d+ \\[uploader\\]: waiting for ticket\n"))) << dump;
  EXPECT_NE(dump.find("current task backtrace:\n"), std::string::npos);
  // The dump as logged is "Stack trace:\n" + dump + "\n"; its size is announced first.
  const size_t size = dump.size() - std::string("Stack trace:\n").size() - 1;
  EXPECT_EQ(Message("Obtained a stacktrace of size "), "Obtained a stacktrace of size " + std::to_string(size) + "\n");
}

TEST_F(DiagnosticsTest, MemTraceLogsTheHeapProfileWithItsSize) {
  MemTrace();
  const std::string profile = Message("Mem trace:\n");
  const size_t size = profile.size() - std::string("Mem trace:\n").size() - 1;
  EXPECT_GT(size, 0u);
  EXPECT_EQ(Message("Obtained a memtrace of size "), "Obtained a memtrace of size " + std::to_string(size) + "\n");
}

}  // namespace
}  // namespace ridover::log
