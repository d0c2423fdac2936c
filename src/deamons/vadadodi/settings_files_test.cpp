/*
 * Checks the settings folder's file helpers on real temporary files below the fixture's dir_.
 * pathExists is checked for its three outcomes. CopyDirectory is checked for merging over an
 * existing tree, for forcing bits 0700 on folders and 0600 on files, for walking in ascending name
 * order and stopping at the first entry it cannot copy, and for the log lines it leaves. Tests
 * that read the log first empty the sink file, so they match only their own lines.
 */
#include "deamons/vadadodi/settings_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "deamons/vadadodi/settings_testing.hpp"
#include "log/log.hpp"

namespace ridover::vadadodi {
namespace {

TEST_F(SettingsTest, PathExists) {
  write(dir_ / "file", "x");
  EXPECT_EQ(pathExists(dir_.string()), true);
  EXPECT_EQ(pathExists((dir_ / "file").string()), true);
  EXPECT_EQ(pathExists((dir_ / "missing").string()), false);
  // A path below a regular file fails with "Not a directory" rather than "No such file", so
  // pathExists gives neither true nor false but an error that carries the stat message.
  auto bad = pathExists((dir_ / "file" / "below").string());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "stat " + (dir_ / "file" / "below").string() + ": Not a directory");
}

// Each copy test starts with an empty "old" source folder and an empty "new" destination folder.
class CopyDirectoryTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    src_ = dir_ / "old";
    dest_ = dir_ / "new";
    fs::create_directories(src_);
    fs::create_directories(dest_);
  }
  fs::path src_, dest_;
};

TEST_F(CopyDirectoryTest, ReproducesTheTreeOverAnExistingOne) {
  fs::create_directories(src_ / "alice" / "deeper");
  write(src_ / "Files.conf", "settings");
  write(src_ / "alice" / "key.pem", "secret key");
  write(src_ / "alice" / "deeper" / "x.glist", "");
  // The source folder's 0750 must not reach the copy, because CopyDirectory makes every folder
  // with 0700.
  fs::permissions(src_ / "alice", fs::perms(0750));
  // The destination already has some of it: reused and overwritten.
  fs::create_directories(dest_ / "alice");
  // The old file is 10000 bytes long and the new text is 8, so reading back exactly "settings"
  // shows the old file was cut, not merely written over at its start.
  write(dest_ / "Files.conf", std::string(10000, 'o'));
  // This file exists only in the destination and must survive, because the copy merges into the
  // folder rather than replacing it.
  write(dest_ / "alice" / "other", "kept");

  // A trailing separator on the source makes no difference.
  ASSERT_TRUE(CopyDirectory(src_.string() + "/", dest_.string()));
  EXPECT_EQ(read(dest_ / "Files.conf"), "settings");
  EXPECT_EQ(read(dest_ / "alice" / "key.pem"), "secret key");
  EXPECT_EQ(read(dest_ / "alice" / "other"), "kept");
  EXPECT_TRUE(fs::is_regular_file(dest_ / "alice" / "deeper" / "x.glist"));
  EXPECT_EQ(mode(dest_ / "alice" / "key.pem"), 0600u);
  // An empty log shows that no step failed, including the Mkdir on the "alice" folder that already
  // exists.
  EXPECT_TRUE(logText().empty()) << logText();
}

TEST_F(CopyDirectoryTest, FoldersItMakesAreClosedToOthersWhateverTheSourceBits) {
  fs::create_directories(src_ / "alice" / "deeper");
  write(src_ / "alice" / "key.pem", "secret key");
  // Every source level is opened to all, so that any bits leaking into the copy would show up.
  for (const fs::path& p : {src_, src_ / "alice", src_ / "alice" / "deeper"}) fs::permissions(p, fs::perms(0777));
  // With the destination gone, CopyDirectory must make the top folder itself, so its bits are
  // checked as well.
  fs::remove_all(dest_);
  ASSERT_TRUE(CopyDirectory(src_.string(), dest_.string()));
  for (const fs::path& p : {dest_, dest_ / "alice", dest_ / "alice" / "deeper"}) EXPECT_EQ(mode(p), 0700u) << p;
  EXPECT_EQ(mode(dest_ / "alice" / "key.pem"), 0600u);
}

TEST_F(CopyDirectoryTest, StopsAtTheFirstFileThatCannotBeCopied) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& src, const fs::path& dest)> plant;
    std::string message;  // without the paths' causes
  };
  // Each case plants an entry "b" that sorts between "a" and "c". In the first, a folder at dest/b
  // blocks opening the target. In the second, a dangling link is not a folder under Lstat, so
  // opening it as a file fails. In the third, a link to a folder opens, but reading it fails at
  // the content step.
  const Case cases[] = {
      {"destination",
       [](const fs::path& src, const fs::path& dest) {
         write(src / "b", "B");
         fs::create_directories(dest / "b");
       },
       "Couldn't open the destination file "},
      {"source",
       [](const fs::path& src, const fs::path& dest) {
         fs::create_symlink(src / "gone", src / "b");
         write(dest / "b", "kept");
       },
       "Couldn't open the source file "},
      {"content", [](const fs::path& src, const fs::path&) { fs::create_directory_symlink(src / "sub", src / "b"); },
       "Couldn't copy the content for "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds both trees from nothing, so what one case copied cannot satisfy the next.
    fs::remove_all(src_);
    fs::remove_all(dest_);
    fs::create_directories(src_ / "sub");
    fs::create_directories(dest_);
    write(src_ / "a", "A");
    write(src_ / "c", "C");
    c.plant(src_, dest_);
    ::ftruncate(sinkFd_, 0);
    ::lseek(sinkFd_, 0, SEEK_SET);

    EXPECT_FALSE(CopyDirectory(src_.string(), dest_.string()));
    // Ascending order: "a" came before the failure and stays; "c" and "sub"
    // come after it and are never reached.
    EXPECT_EQ(read(dest_ / "a"), "A");
    EXPECT_FALSE(fs::exists(dest_ / "c"));
    // "sub" sorts after "c", so a folder that is never reached is never made either.
    EXPECT_FALSE(fs::exists(dest_ / "sub"));
    // A source that cannot be read leaves the file it would replace alone.
    if (c.name == "source") {
      EXPECT_EQ(read(dest_ / "b"), "kept");
    }
    const std::string out = logText();
    // Each log line is its level, then ";", then the message, so the ";" anchors the match at the
    // start of a message.
    EXPECT_NE(out.find(";" + c.message), std::string::npos) << out;
    EXPECT_NE(out.find(";Error walking the config directory: "), std::string::npos) << out;
  }
}

// A named pipe in the copied folder must not stall the migration: with no
// writer, a blocking open would wait for ever.
TEST_F(CopyDirectoryTest, ANamedPipeStopsTheCopyWithoutWaiting) {
  write(src_ / "a", "A");
  // A pipe with no writer would block a plain open. CopyFile refuses it at the content step as
  // "not a regular file", and the walk stops there.
  ASSERT_EQ(::mkfifo((src_ / "b").c_str(), 0600), 0);
  write(src_ / "c", "C");
  EXPECT_FALSE(CopyDirectory(src_.string(), dest_.string()));
  EXPECT_EQ(read(dest_ / "a"), "A");
  EXPECT_FALSE(fs::exists(dest_ / "c"));
  const std::string out = logText();
  EXPECT_NE(out.find(";Couldn't copy the content for " + (src_ / "b").string() + ": read " + (src_ / "b").string() +
                     ": not a regular file\n"),
            std::string::npos)
      << out;
  // Both lines at error level.
  for (const char* what : {";Couldn't copy the content for ", ";Error walking the config directory: "}) {
    const size_t at = out.find(what);
    ASSERT_NE(at, std::string::npos) << out;
    // This finds the start of the line that holds the match, so the level prefix can be compared.
    const size_t lineStart = out.rfind('\n', at) == std::string::npos ? 0 : out.rfind('\n', at) + 1;
    // "9;" is the error-level prefix.
    EXPECT_EQ(out.compare(lineStart, 2, "9;"), 0) << out;
  }
}

TEST_F(CopyDirectoryTest, AMissingSourceCopiesNothing) {
  EXPECT_FALSE(CopyDirectory((dir_ / "absent").string(), dest_.string()));
  // When the first Lstat fails, nothing is made and the error carries the lstat message.
  EXPECT_TRUE(fs::is_empty(dest_));
  EXPECT_NE(logText().find(";Error walking the config directory: lstat " + (dir_ / "absent").string() +
                           ": No such file or directory\n"),
            std::string::npos)
      << logText();
}

}  // namespace
}  // namespace ridover::vadadodi
