#include "utils/updater/updater.hpp"

#include <gtest/gtest.h>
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
