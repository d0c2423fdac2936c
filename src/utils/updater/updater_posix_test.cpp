#include "utils/updater/updater.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace ridover::updater {
namespace {

namespace fs = std::filesystem;

TEST(RunUpdater, RunsScriptInWorkingFolderWithNoInputAndWaits) {
  char tmpl[] = "/tmp/ridover-upd-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path old = fs::current_path();
  {
    std::ofstream s(dir / "update.sh");
    // Reads its input (must be empty, not the agent's), writes where it runs,
    // prints output that must go nowhere, and fails: none of it matters.
    s << "read line; echo \"input=[$line] dir=$(pwd)\" > ran.txt; echo noise; echo err >&2; exit 3\n";
  }
  fs::current_path(dir);
  RunUpdater();
  fs::current_path(old);
  std::ifstream in(dir / "ran.txt");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "input=[] dir=" + dir.string() + "\n");
  fs::remove_all(dir);
}

// In service mode every task of the agent has SIGTERM blocked (the dispatcher
// takes it through a signalfd). What the updater starts must begin with no
// signal blocked and SIGTERM at its default, or a service stop cannot end it.
// The program here reads its own status; a shell would hide the fault by
// clearing its mask itself.
TEST(RunCommand, StartsWithNothingBlockedAndSigtermAtDefault) {
  char tmpl[] = "/tmp/ridover-upd-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  sigset_t term, oldMask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &oldMask), 0);
  struct sigaction ignore {}, oldAction {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &oldAction), 0);
  RunCommand({"/bin/cp", "/proc/self/status", (dir / "status").string()});
  ::sigaction(SIGTERM, &oldAction, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);

  std::ifstream in(dir / "status");
  std::string blocked, ignored;
  for (std::string key, value; in >> key >> value;) {
    if (key == "SigBlk:") blocked = value;
    if (key == "SigIgn:") ignored = value;
  }
  fs::remove_all(dir);
  ASSERT_FALSE(blocked.empty());
  ASSERT_FALSE(ignored.empty());
  EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u) << blocked;
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << (SIGTERM - 1)), 0u) << ignored;
}

TEST(RunUpdater, MissingScriptIsIgnored) {
  char tmpl[] = "/tmp/ridover-upd-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  RunUpdater();  // returns; nothing to check but that it does not hang or crash
  fs::current_path(old);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ridover::updater
