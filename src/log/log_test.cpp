/*
 * Exercises the process-wide logger through its public calls and test hooks: the line format and
 * levels, the mode bits, the switch from standard output to a file, the size rule at open and at
 * each reopen, the removal retries on a manual clock, the cache's two bounds, argument escaping,
 * fatal lines and source-path trimming. Every fixture test starts from ResetForTest with output
 * captured into a string and a fresh temporary directory. Tests that loop over cases reset and
 * recapture for each case, because OpenFile accepts only one call per reset.
 */
#include "log/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <regex>

#include "base/clock.hpp"
#include "base/fatal.hpp"

namespace ridover::log {
namespace {

namespace fs = std::filesystem;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    // A random number and the test name keep concurrent runs and leftovers of other tests apart;
    // remove_all clears a leftover of this very name.
    dir_ = fs::temp_directory_path() / ("ridover-log-" + std::to_string(std::random_device()()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Capture comes after ResetForTest, since a reset sends lines back to standard output.
    Capture();
  }
  void TearDown() override {
    // Resetting first leaves the logger holding no file inside the directory that is removed next.
    ResetForTest();
    fs::remove_all(dir_);
  }
  // Lines that would go to standard output land in console_.
  void Capture() {
    SetOutputForTest([this](std::string_view text) { console_ += text; });
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
  std::string console_;
};

TEST_F(LogTest, LineFormatLevelsAndCaller) {
  // The number of the Technical line below, which the regex expects as the caller's line.
  const int line = __LINE__ + 1;
  Technical("Starting %s;%d", "daemon", 7);
  Debug("d");
  Info("i");
  Warning("w");
  Errorf("e: %v", Error::New("cause"));
  const std::string out = console_;
  // Level 3 for Technical, then time, path below the source root, line and message; the ';' in the
  // format stays as it is, so a message field may itself contain semicolons.
  const std::regex first("^3;\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d;log/log_test\\.cpp;" + std::to_string(line) +
                         ";Starting daemon;7\n");
  EXPECT_TRUE(std::regex_search(out, first)) << out;
  std::vector<std::string> levels;
  std::istringstream in(out);
  // Keeps each line's level field; the order 3, 1, 5, 7, 9 matches the calls, so all five levels
  // are on after a reset.
  for (std::string l; std::getline(in, l);) levels.push_back(l.substr(0, l.find(';')));
  EXPECT_EQ(levels, (std::vector<std::string>{"3", "1", "5", "7", "9"}));
  EXPECT_NE(out.find(";e: cause\n"), std::string::npos);
}

TEST_F(LogTest, ModeBits) {
  // 0x6F is 1|2|4|8|32|64: every named bit and 64 set, 16 clear.
  EXPECT_EQ(GetLogMode(), 0x6Fu);
  EXPECT_TRUE(IsSet(3));
  EXPECT_TRUE(IsSet(64));
  EXPECT_FALSE(IsSet(16));
  // False although 1 is set, so IsSet needs every bit of its argument, not just one.
  EXPECT_FALSE(IsSet(16 | 1));
}

TEST_F(LogTest, OpenFileSwitchesOutputAndRefusesSecondCall) {
  Info("before");
  const fs::path file = dir_ / "ridover.log";
  ASSERT_FALSE(OpenFile(file.string()));
  Info("after");
  EXPECT_NE(console_.find(";before\n"), std::string::npos);
  // From OpenFile on, lines go only to the file.
  EXPECT_EQ(console_.find(";after\n"), std::string::npos);
  EXPECT_NE(Read(file).find(";after\n"), std::string::npos);
  // A newly created log is readable and writable by its owner alone.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(OpenFile(file.string()).Message(), "Log already initialized");
}

TEST_F(LogTest, OpenFailureReportedOnStandardOutputAndLoggingGoesOn) {
  // The parent directory does not exist, so the open fails.
  Error err = OpenFile((dir_ / "missing" / "x.log").string());
  ASSERT_TRUE(err);
  Info("still here");
  const std::string out = console_;
  EXPECT_NE(out.find("Error opening: " + err.Message() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find(";still here\n"), std::string::npos);
  // A failed open still counts as the one initialization.
  EXPECT_EQ(OpenFile((dir_ / "y.log").string()).Message(), "Log already initialized");
}

// One byte over the limit empties a name ending in lower-case ".log"; a file exactly at the limit,
// or one with another ending (".txt", ".LOG"), is kept and appended to.
TEST_F(LogTest, FiveMebibyteDeletionRule) {
  struct Case {
    std::string name;
    int64_t size;
    bool kept;
  } cases[] = {
      {"exact.log", kMaxLogFileSize, true},
      {"over.log", kMaxLogFileSize + 1, false},
      {"over.txt", kMaxLogFileSize + 1, true},
      {"over.LOG", kMaxLogFileSize + 1, true},
  };
  for (const auto& c : cases) {
    ResetForTest();
    Capture();
    const fs::path p = dir_ / c.name;
    {
      std::ofstream f(p, std::ios::binary);
      f << std::string(static_cast<size_t>(c.size), 'x');
    }
    ASSERT_FALSE(OpenFile(p.string())) << c.name;
    Info("appended");
    const auto size = static_cast<int64_t>(fs::file_size(p));
    if (c.kept) {
      EXPECT_GT(size, c.size) << c.name;
    } else {
      // Under 1000 bytes means the old content is gone and only the new line was written.
      EXPECT_LT(size, 1000) << c.name;
    }
  }
}

// A full log file held for a moment by another program (an antivirus, the
// search indexer) is removed once the holder lets go within the tries; held
// longer, it is kept and appended to after five tries and one second of waits.
TEST_F(LogTest, AHeldFullFileIsRemovedOnceLetGo) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    int refused;  // removals refused before the holder lets go
    std::vector<Duration> waits;
    bool removed;
  } cases[] = {
      {"let go after the first try", 1, {250ms}, true},
      {"let go before the last try", 4, {250ms, 250ms, 250ms, 250ms}, true},
      {"held throughout", 1000, {250ms, 250ms, 250ms, 250ms}, false},
  };
  // Trace: with 4 refusals, tries 1 to 4 fail with a 250 ms wait after each and try 5 removes the
  // file; held throughout, all five tries fail, with no wait after the last, so four waits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetForTest();
    Capture();
    const fs::path p = dir_ / "ridover.log";
    {
      std::ofstream f(p, std::ios::binary | std::ios::trunc);
      f << std::string(static_cast<size_t>(kMaxLogFileSize + 1), 'x');
    }
    ManualClock clock;
    int refused = c.refused;
    // The removal hook declines its first `refused` calls and leaves the file in place, as a
    // holder would.
    SetRotationForTest(clock, [&](const std::string& name) {
      if (refused > 0) {
        --refused;
        return;
      }
      fs::remove(name);
    });
    // OpenFile runs on its own thread because it blocks in the clock's sleep between tries; each
    // round waits for the i-th sleep and then advances the clock to release it.
    auto opened = std::async(std::launch::async, [&] { return OpenFile(p.string()); });
    for (size_t i = 1; i <= c.waits.size(); ++i) {
      ASSERT_TRUE(clock.WaitForSleepCalls(i));
      clock.Advance(250ms);
    }
    const Error err = opened.get();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(clock.SleepLog(), c.waits);
    Info("appended");
    const auto size = static_cast<int64_t>(fs::file_size(p));
    if (c.removed) {
      EXPECT_LT(size, 1000);
    } else {
      EXPECT_GT(size, kMaxLogFileSize);
    }
  }
}

TEST_F(LogTest, ReopensEvery10240LinesAndEmptiesBigFile) {
  const fs::path p = dir_ / "ridover.log";
  ASSERT_FALSE(OpenFile(p.string()));
  // Grow the file past the limit behind the logger's back, as a long run would.
  {
    std::ofstream f(p, std::ios::binary | std::ios::app);
    f << std::string(static_cast<size_t>(kMaxLogFileSize), 'x');
  }
  for (int i = 0; i < kReopenEvery - 1; ++i) Debug("n");
  EXPECT_GT(static_cast<int64_t>(fs::file_size(p)), kMaxLogFileSize);
  Debug("10240th");  // written, then the file is reopened and emptied
  // Emptied, and the 10240th line went with it: it was written before the reopen.
  EXPECT_EQ(fs::file_size(p), 0u);
  Debug("first after reopen");
  EXPECT_NE(Read(p).find(";first after reopen\n"), std::string::npos);
  EXPECT_EQ(Read(p).find("10240th"), std::string::npos);
}

TEST_F(LogTest, AFileGrownByTheLimitInFewLinesIsReopenedAndEmptied) {
  const fs::path p = dir_ / "ridover.log";
  ASSERT_FALSE(OpenFile(p.string()));
  const std::string big(120 * 1024, 'b');
  for (int i = 0; i < 100; ++i) Technical("INTERFACE: %s", big);  // 12 MB in 100 lines
  // Only 100 lines, far below the reopen count, yet the file stays near the limit, so bytes
  // written also bring on a reopen; the 200 KiB margin leaves room for the 120 KiB line that
  // crosses it.
  EXPECT_LE(static_cast<int64_t>(fs::file_size(p)), kMaxLogFileSize + 200 * 1024);
  Info("after the big ones");
  EXPECT_NE(Read(p).find(";after the big ones\n"), std::string::npos);
}

TEST_F(LogTest, TheCacheIsBoundedInBytesToo) {
  SetCache(true);
  const std::string big(100 * 1024, 'c');
  // 200 lines of 100 KiB, about 19.5 MiB, are well over kCacheBytes but fewer than 1024 lines, so
  // only the byte bound can trim.
  for (int i = 0; i < 200; ++i) Technical("%s", big);
  Info("newest");
  auto lines = GetCache();
  ASSERT_TRUE(lines.has_value());
  size_t bytes = 0;
  for (const auto& l : *lines) bytes += l.size();
  EXPECT_LE(bytes, kCacheBytes);
  // About 40 lines of 100 KiB fit in 4 MiB: the oldest are dropped, not the whole cache.
  EXPECT_GT(lines->size(), 10u);
  // The newest line comes last, and cached lines keep their trailing newline.
  EXPECT_NE(lines->back().find(";newest\n"), std::string::npos);
}

TEST_F(LogTest, ArgumentsCannotEndTheLineButTheAgentsOwnDumpsCan) {
  struct Case {
    std::string text;
    std::string written;
  } cases[] = {
      {"hello\n9;2026-01-01 00:00:00;x.cpp;1;FORGED", "hello\\n9;2026-01-01 00:00:00;x.cpp;1;FORGED"},
      {"a\rb\x1b[2Jc\x7f", "a\\rb\\x1b[2Jc\\x7f"},
      {"tab\tand ;semicolon\\n", "tab\tand ;semicolon\\n"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    console_.clear();
    Technical("INTERFACE: %s", c.text);
    // Compares from the message on, skipping the time and caller fields.
    EXPECT_EQ(console_.substr(console_.find("INTERFACE: ")), "INTERFACE: " + c.written + "\n");
  }
  console_.clear();
  // An error's message formatted with %v is escaped as well.
  Errorf("Could not connect: %v", Error::New("the peer said\nFORGED"));
  EXPECT_NE(console_.find(";Could not connect: the peer said\\nFORGED\n"), std::string::npos) << console_;
  // The format text is the agent's own, and so is a verbatim argument.
  console_.clear();
  // The format's own line break and a Verbatim argument's line breaks stay real.
  Debug("Stack trace:\n%s", Verbatim{"frame 1\nframe 2"});
  EXPECT_NE(console_.find(";Stack trace:\nframe 1\nframe 2\n"), std::string::npos) << console_;
  EXPECT_EQ(EscapeControls("a\nb"), "a\\nb");
}

// The reopen counter counts lines written into the open file; lines written
// to standard output before it, or while no file could be opened, neither
// rotate the new file early nor pile up without bound.
TEST_F(LogTest, LinesBeforeOpenFileDoNotCountTowardTheFirstReopen) {
  for (int i = 0; i < kReopenEvery; ++i) Debug("console");
  const fs::path p = dir_ / "ridover.log";
  {
    std::ofstream f(p, std::ios::binary);
    f << std::string(static_cast<size_t>(kMaxLogFileSize), 'x');  // kept: not above the limit
  }
  ASSERT_FALSE(OpenFile(p.string()));
  // The file starts exactly at the limit; had the console lines counted, this write would reach
  // the reopen point with the file over the limit and empty it, losing both lines.
  Debug("first in file");
  Debug("second in file");
  const std::string text = Read(p);
  EXPECT_NE(text.find(";first in file\n"), std::string::npos);
  EXPECT_NE(text.find(";second in file\n"), std::string::npos);
}

TEST_F(LogTest, CounterStaysBoundedWithoutAnOpenFile) {
  struct Case {
    std::string name;
    bool failedOpen;
  } cases[] = {{"before OpenFile", false}, {"after a failed OpenFile", true}};
  for (const auto& c : cases) {
    ResetForTest();
    Capture();
    if (c.failedOpen) {
      ASSERT_TRUE(OpenFile((dir_ / "missing" / "x.log").string()));
    }
    // Three full reopen periods written with no file open.
    for (int i = 0; i < 3 * kReopenEvery; ++i) Debug("n");
    EXPECT_LT(ContinuousWritesForTest(), kReopenEvery) << c.name;
  }
}

TEST_F(LogTest, CacheKeepsNewest1024Lines) {
  EXPECT_EQ(GetCache(), std::nullopt);
  SetCache(true);
  for (int i = 1; i <= 1025; ++i) Info("line %d", i);
  SetCache(true);  // a second setup keeps what is cached
  auto cache = GetCache();
  ASSERT_TRUE(cache);
  ASSERT_EQ(cache->size(), 1024u);
  EXPECT_TRUE(cache->front().ends_with(";line 2\n")) << cache->front();
  EXPECT_TRUE(cache->back().ends_with(";line 1025\n"));
  // Switching the cache off discards it; GetCache reports nothing rather than an empty list.
  SetCache(false);
  EXPECT_EQ(GetCache(), std::nullopt);
}

TEST_F(LogTest, FatalLineNamesItsCaller) {
  FatalScope scope;
  // The Fatal line two lines below, named as the caller.
  const int line = __LINE__ + 2;
  try {
    // Inside the FatalScope the test expects Fatal to throw FatalAbort, caught here, so the test
    // can read the line afterwards.
    Fatal("Could not save config file.");
  } catch (const FatalAbort&) {
  }
  const std::string out = console_;
  EXPECT_TRUE(std::regex_search(out, std::regex("^9;[^;]+;log/log_test\\.cpp;" + std::to_string(line) +
                                                ";Could not save config file\\.\n")))
      << out;
}

// A fatal failure outside a request ends the process at once: the line is in
// the log file, and no static destructor runs behind the tasks' backs.
TEST_F(LogTest, FatalExitWritesItsLineAndSkipsStaticDestructors) {
  const fs::path p = dir_ / "ridover.log";
  // Outside the death-test macro, so that the line is this one and not the macro's.
  auto endWithFatal = [&] {
    // Its destructor writes to stderr only if static destructors run; the matcher requires that
    // text to be absent.
    static struct MarksItsEnd {
      ~MarksItsEnd() { std::fputs("static destructor ran\n", stderr); }
    } marker;
    (void)marker;
    // Fatal only once the file is open, so its line must be in the file.
    if (!OpenFile(p.string())) Fatal("Unrecoverable boom");
  };
  // Two lines up is the Fatal call inside the lambda.
  const int line = __LINE__ - 2;
  // The death test runs the lambda in a child process that must exit with code 1; the parent then
  // reads the file it left.
  EXPECT_EXIT(endWithFatal(), ::testing::ExitedWithCode(1),
              ::testing::Not(::testing::HasSubstr("static destructor ran")));
  EXPECT_TRUE(std::regex_search(
      Read(p), std::regex("^9;[^;]+;log/log_test\\.cpp;" + std::to_string(line) + ";Unrecoverable boom\n")))
      << Read(p);
}

TEST(RelativeSourceTest, CutsAtSourceRoot) {
  // Under the source root a leading "src/" is cut as well, while "tools/" stays; a path outside
  // the root comes back unchanged.
  EXPECT_EQ(RelativeSource(RIDOVER_SOURCE_ROOT "src/deamons/vadadodi/main.cpp"), "deamons/vadadodi/main.cpp");
  EXPECT_EQ(RelativeSource(RIDOVER_SOURCE_ROOT "tools/refserver/main.cpp"), "tools/refserver/main.cpp");
  EXPECT_EQ(RelativeSource("/elsewhere/x.cpp"), "/elsewhere/x.cpp");
}

}  // namespace
}  // namespace ridover::log
