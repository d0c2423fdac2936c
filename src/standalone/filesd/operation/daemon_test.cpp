/*
 * Tests the daemon body that MakeDaemonBody builds. Each test runs the body on a thread with a
 * manual clock and a service that stops on its first request. It then checks the order in which
 * tasks start, the working folder and the log file. The body sleeps 10 s before its later tasks,
 * so each test waits for that sleeper, advances the clock and only then pushes the stopping
 * request. The body changes the process-wide current folder and opens the shared log, so every
 * test restores both before it ends.
 */
#include "standalone/filesd/operation/daemon.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "log/log.hpp"

namespace ridover::operation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    // The random suffix keeps separate runs from sharing, and then deleting, one folder.
    path_ = fs::temp_directory_path() / ("ridover-op-" + std::to_string(std::random_device()()));
    fs::create_directories(path_);
    // The path is resolved only after the folder exists, since canonical needs an existing path;
    // the first test compares it with fs::current_path().
    path_ = fs::canonical(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A service whose first request stops it.
struct StopOnFirst final : ServiceWithChannel {
  // One slot is enough, because the first request ends the service.
  RequestChannel ch{1};
  // Every request is answered with "shutdown" and the stop flag set.
  std::pair<std::string, bool> handleOperation(const Request&) override { return {"shutdown", true}; }
  RequestChannel& readingChannel() override { return ch; }
};

TEST(DaemonBody, MovesToExecutableFolderOpensLogAndStartsTasksInOrder) {
  TempDir dir;
  const fs::path oldCwd = fs::current_path();
  log::ResetForTest();
  ManualClock clock;
  std::vector<std::string> started;
  DaemonTasks tasks{[&] { started.push_back("settings"); }, [&] { started.push_back("updater"); },
                    [&] { started.push_back("control server"); }, [&] { started.push_back("watchdog"); }};
  // The body is given a file path inside the temporary folder; the folder it moves to and the log
  // name "ridover.log" both come from that path.
  DaemonBody body = MakeDaemonBody((dir.path() / "ridover").string(), tasks, clock);
  StopOnFirst svc;
  std::jthread run([&] { body(svc); });
  // This blocks until the body sleeps on the manual clock, so the tasks before the delay have
  // already run.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // The control API is not up during the first 10 s.
  EXPECT_EQ(started, (std::vector<std::string>{"settings", "updater"}));
  // Exactly one sleep, of 10 s, has been asked for so far.
  EXPECT_EQ(clock.SleepLog(), std::vector<Duration>{10s});
  clock.Advance(10s);
  // Any request stops StopOnFirst, so pushing it lets the body finish and the thread join.
  svc.ch.Push(Request(1));
  run.join();
  EXPECT_EQ(started, (std::vector<std::string>{"settings", "updater", "control server", "watchdog"}));
  EXPECT_EQ(fs::current_path(), dir.path());
  std::ifstream in(dir.path() / "ridover.log");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Each log line is matched with the ';' before it and the newline after it, so it must appear as
  // a whole message.
  EXPECT_NE(text.find(";Starting CREST Server on 127.0.0.1:56001\n"), std::string::npos) << text;
  EXPECT_NE(text.find(";Monitoring resource usage\n"), std::string::npos);
  // The body moved the process into the temporary folder; going back first lets TempDir remove it.
  fs::current_path(oldCwd);
  log::ResetForTest();
}

// The privilege is asked for once, where its refusal reaches the log file,
// and a refusal says what it costs without stopping the agent.
TEST(DaemonBody, TheBackupPrivilegeIsAskedForOnceAfterTheLogOpensAndARefusalIsLogged) {
  // The same run is made once with the privilege granted and once with it refused.
  for (const bool refused : {false, true}) {
    TempDir dir;
    const fs::path oldCwd = fs::current_path();
    log::ResetForTest();
    ManualClock clock;
    std::vector<std::string> started;
    // The last three tasks are left empty, so the body must cope with empty functions.
    DaemonTasks tasks{[&] { started.push_back("settings"); }, {}, {}, {}};
    tasks.enableBackupPrivilege = [&] {
      // Records whether the log file already exists at the moment the privilege is asked for.
      started.push_back(fs::exists(dir.path() / "ridover.log") ? "privilege, log open" : "privilege, no log");
      return refused ? Error::New("Not all privileges or groups referenced are assigned to the caller.") : Error();
    };
    StopOnFirst svc;
    std::jthread run([&] { MakeDaemonBody((dir.path() / "ridover").string(), tasks, clock)(svc); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(10s);
    svc.ch.Push(Request(1));
    run.join();
    // A single privilege entry, and one taken before settings, shows it was asked for once and
    // after the log opened.
    EXPECT_EQ(started, (std::vector<std::string>{"privilege, log open", "settings"}));
    std::ifstream in(dir.path() / "ridover.log");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The refusal text must be in the log exactly when the request was refused.
    EXPECT_EQ(text.find("Could not enable the backup privilege, files whose access list leaves out the system "
                        "account cannot be read: Not all privileges") != std::string::npos,
              refused)
        << text;
    fs::current_path(oldCwd);
    log::ResetForTest();
  }
}

// A 32-bit agent on 64-bit Windows says once, in its log file, what does not
// work there and what to install instead.
TEST(DaemonBody, A32BitAgentOn64BitWindowsSaysSoOnce) {
  for (const bool wow64 : {false, true}) {
    TempDir dir;
    const fs::path oldCwd = fs::current_path();
    log::ResetForTest();
    ManualClock clock;
    int asked = 0;
    DaemonTasks tasks;
    // Counts the calls, so the test can show the 64-bit check is made once per run.
    tasks.underWow64 = [&] {
      ++asked;
      return wow64;
    };
    StopOnFirst svc;
    std::jthread run([&] { MakeDaemonBody((dir.path() / "ridover").string(), tasks, clock)(svc); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(10s);
    svc.ch.Push(Request(1));
    run.join();
    EXPECT_EQ(asked, 1);
    std::ifstream in(dir.path() / "ridover.log");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const std::string line = "This 32-bit agent runs on 64-bit Windows: files that other programs hold open cannot "
                             "be backed up through snapshots here; install the 64-bit agent (the x64 package)";
    size_t lines = 0;
    // Each search restarts one character past the last match, so every copy of the line is
    // counted.
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, wow64 ? 1u : 0u) << text;
    fs::current_path(oldCwd);
    log::ResetForTest();
  }
}

TEST(DaemonBody, MissingFolderEndsBeforeAnythingStarts) {
  log::ResetForTest();
  ManualClock clock;
  bool started = false;
  DaemonTasks tasks{[&] { started = true; }, [&] { started = true; }, {}, {}};
  StopOnFirst svc;
  // The body runs on the test's own thread here: with a folder it cannot enter, it must return
  // without sleeping.
  MakeDaemonBody("/nonexistent-ridover-dir/ridover", tasks, clock)(svc);
  EXPECT_FALSE(started);
  // No sleep means the 10 s delay was never reached.
  EXPECT_TRUE(clock.SleepLog().empty());
}

}  // namespace
}  // namespace ridover::operation
