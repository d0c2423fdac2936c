/*
 * Tests the fault-injecting file system against a fresh temporary folder holding "state" (content
 * "old content") and "other" for each test. A table runs every fault kind against the operation it
 * should break and checks the error cause, that Triggered grows by one, that other paths and the
 * file itself stay as they were, and that Clear lets the operation succeed. Further tests trace a
 * short read and the disk state a crash before the rename leaves with each replace order.
 */
#include "utils/fs/fault_fs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace ridover::fs {
namespace {

namespace stdfs = std::filesystem;

class FaultFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so tmpl holds the created folder's name
    // afterwards.
    char tmpl[] = "/tmp/ridover-faultfs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    state_ = dir_ + "/state";
    std::ofstream(state_, std::ios::binary) << "old content";
    std::ofstream(dir_ + "/other") << "x";
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  static std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  FaultFileSystem fs_;
  std::string dir_, state_;
};

// fs_ wraps Default(), so the operations reach the real temporary folder.
TEST_F(FaultFileSystemTest, EachFaultFailsItsOperations) {
  struct Case {
    Fault fault;
    std::function<Error(FileSystem&, const std::string&)> op;
    Error cause;
  };
  auto readAll = [](FileSystem& f, const std::string& p) {
    auto r = f.ReadFile(p, 100);
    return r ? Error() : r.error();
  };
  auto open = [](FileSystem& f, const std::string& p) {
    auto r = f.Open(p);
    return r ? Error() : r.error();
  };
  // WriteStateFile goes through NewTempFile, Append, Remove and Rename of this file system, so it
  // meets permission, disk-full and held faults on those steps.
  auto replace = [](FileSystem& f, const std::string& p) { return f.WriteStateFile(p, "new"); };
  auto stat = [](FileSystem& f, const std::string& p) {
    auto r = f.Stat(p);
    return r ? Error() : r.error();
  };
  const Case cases[] = {
      {Fault::kSharingViolation, open, ErrSharingViolation},
      {Fault::kSharingViolation, readAll, ErrSharingViolation},
      {Fault::kPermission, readAll, Errno(EACCES)},
      {Fault::kPermission, stat, Errno(EACCES)},
      {Fault::kPermission, replace, Errno(EACCES)},
      {Fault::kDiskFull, replace, Errno(ENOSPC)},
      {Fault::kHeld, replace, ErrSharingViolation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    fs_.Inject(state_, c.fault);
    // Read before the operation, so the count proves the fault fired exactly once.
    const int before = fs_.Triggered();
    const Error err = c.op(fs_, state_);
    EXPECT_TRUE(Is(err, c.cause)) << err.Message();
    EXPECT_EQ(fs_.Triggered(), before + 1);
    // Other paths are untouched, and so is the file itself.
    EXPECT_FALSE(c.op(fs_, dir_ + "/other")) << "other path";
    EXPECT_EQ(Get(state_), "old content");
    // A failed replacement must remove its temporary, which WriteStateFile does through Remove
    // while no crash is set.
    EXPECT_EQ(Names(), (std::vector<std::string>{"other", "state"}));  // no temporary left
    fs_.Clear();
    // Once the fault is gone the same operation succeeds; for replace this writes "new", so the
    // next line puts the old content back for the next case.
    EXPECT_FALSE(c.op(fs_, state_)) << "after Clear";
    std::ofstream(state_, std::ios::binary) << "old content";
  }
}

TEST_F(FaultFileSystemTest, ShortReadReturnsPartOfTheFile) {
  fs_.Inject(state_, Fault::kShortRead);
  EXPECT_EQ(fs_.ReadFile(state_, 100), std::string("old c"));
  // A short read applies only when the read succeeds, so a missing file still fails with the base
  // file system's own message.
  EXPECT_EQ(fs_.ReadFile(dir_ + "/missing", 100).error().Message(), "open " + dir_ + "/missing: No such file or directory");
}

TEST_F(FaultFileSystemTest, CrashBeforeRenameLeavesWhatAKilledProcessWould) {
  struct Case {
    ReplaceOrder order;
    std::vector<std::string> namesAfter;  // besides the temporary
    std::string content;                   // of the state file after the crash; empty: gone
  };
  const Case cases[] = {
      {ReplaceOrder::kRemoveThenRename, {}, ""},
      {ReplaceOrder::kRenameOnly, {"state"}, "old content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.order));
    // Needed because the previous case left crashed_ set; the folder is then emptied and the state
    // file rewritten.
    fs_.Restart();
    for (const auto& e : stdfs::directory_iterator(dir_)) stdfs::remove(e.path());
    std::ofstream(state_, std::ios::binary) << "old content";

    fs_.Inject(state_, Fault::kCrashBeforeRename);
    // Temporary written and synced, then with kRemoveThenRename the old file is removed; the
    // rename over the path sets the crash.
    EXPECT_TRUE(Is(fs_.WriteStateFile(state_, "new content", {0600, c.order}), ErrCrashed));
    EXPECT_TRUE(fs_.Crashed());
    // Nothing more happens: not even the cleanup of the temporary.
    EXPECT_TRUE(Is(fs_.WriteStateFile(dir_ + "/other", "x"), ErrCrashed));
    EXPECT_TRUE(Is(fs_.Remove(state_), ErrCrashed));
    // Even reads fail after the crash, so nothing can be learned from the disk until Restart.
    EXPECT_FALSE(fs_.ReadFile(state_, 100).has_value());

    fs_.Restart();
    auto stale = fs_.StaleTemporaries(state_);
    ASSERT_TRUE(stale.has_value());
    ASSERT_EQ(stale->size(), 1u);
    EXPECT_EQ(Get((*stale)[0]), "new content");  // complete: it was synced before the crash
    std::vector<std::string> names = c.namesAfter;
    // Strips the folder and its slash, leaving the temporary's bare name to compare with the
    // listing.
    names.push_back((*stale)[0].substr(dir_.size() + 1));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(Names(), names);
    if (c.content.empty()) {
      EXPECT_FALSE(stdfs::exists(state_));
    } else {
      EXPECT_EQ(Get(state_), c.content);
    }
    // After the restart everything works again.
    ASSERT_FALSE(fs_.WriteStateFile(state_, "later", {0600, c.order}));
    EXPECT_EQ(Get(state_), "later");
  }
}

}  // namespace
}  // namespace ridover::fs
