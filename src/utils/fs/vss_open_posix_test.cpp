// The snapshot route on this platform, end to end: a file another holder keeps
// under an exclusive lock is refused by Open and read through OpenVss with the
// Linux provider.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "utils/fs/snapshot_roots.hpp"
#include "utils/fs/vss_open.hpp"
#include "utils/vss/vss_testing_log.hpp"

namespace ridover::fs {
namespace {

class LockedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vss_locked_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "mail.pst").string();
    std::ofstream(path_) << "held without sharing";
    // A second open file description with a whole-file write lock: to the
    // descriptor Open makes, it is another owner's lock.
    holder_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder_, 0);
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(holder_, F_OFD_SETLK, &lk), 0);
  }
  void TearDown() override {
    if (holder_ >= 0) ::close(holder_);
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::string path_;
  int holder_ = -1;
  vss::LogCapture logs_;
};

TEST_F(LockedFile, RefusedByOpenAndReadThroughTheSnapshot) {
  Result<File> plain = Open(path_);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), ErrSharingViolation);

  VssOpen v = OpenVss(path_);
  ASSERT_FALSE(v.err) << v.err.Message();
  ASSERT_TRUE(v.components);
  EXPECT_TRUE(UnderSnapshotRoot(v.path));
  EXPECT_NE(v.path, path_);
  std::string buf(64, '\0');
  Result<size_t> n = v.file.Read(buf);
  ASSERT_TRUE(n);
  buf.resize(*n);
  EXPECT_EQ(buf, "held without sharing");
  EXPECT_FALSE(v.file.Close());

  const std::string snapshotPath = v.path;
  EXPECT_FALSE(CloseVss(*v.components, v.props));
  // Released: the path no longer leads past the lock.
  EXPECT_FALSE(UnderSnapshotRoot(snapshotPath));
  EXPECT_FALSE(Open(snapshotPath));
  EXPECT_THAT(logs_.Messages(), ::testing::Contains("3;Closing VSS"));
}

TEST_F(LockedFile, MissingFileInTheSnapshotReturnsTheHandles) {
  VssOpen v = OpenVss((dir_ / "gone.pst").string());
  ASSERT_TRUE(v.err);
  EXPECT_TRUE(IsNotExist(v.err));
  ASSERT_TRUE(v.components);
  EXPECT_TRUE(UnderSnapshotRoot(v.path));
  EXPECT_FALSE(CloseVss(*v.components, v.props));
  EXPECT_FALSE(UnderSnapshotRoot(v.path));
}

TEST(SnapshotTargetPosix, VolumeIsTheMountPointHoldingTheFile) {
  // /proc is a mount of its own wherever the tests run.
  const SnapshotTarget t = snapshotTarget("/proc/self/status");
  EXPECT_EQ(t.volume, "/proc/");
  EXPECT_EQ(t.below, "/self/status");
  EXPECT_EQ(snapshotPath("/proc/self/fd/7", t), "/proc/self/fd/7/self/status");
  const SnapshotTarget cleaned = snapshotTarget("/proc//self/./x/../status");
  EXPECT_EQ(cleaned.below, "/self/status");
}

TEST(SnapshotRoots, OnlyPathsAtOrBelowARootCount) {
  AddSnapshotRoot("/proc/self/fd/99");
  EXPECT_TRUE(UnderSnapshotRoot("/proc/self/fd/99"));
  EXPECT_TRUE(UnderSnapshotRoot("/proc/self/fd/99/a"));
  EXPECT_FALSE(UnderSnapshotRoot("/proc/self/fd/990/a"));
  EXPECT_FALSE(UnderSnapshotRoot("/proc/self/fd/9"));
  RemoveSnapshotRoot("/proc/self/fd/99");
  EXPECT_FALSE(UnderSnapshotRoot("/proc/self/fd/99/a"));
}

}  // namespace
}  // namespace ridover::fs
