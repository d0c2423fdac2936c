// The snapshot route on this platform, end to end: a file another holder keeps
// under an exclusive lock is refused by Open and read through OpenVss with the
// Linux provider.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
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
  // /tmp cannot clone here: the snapshot read the live file.
  EXPECT_FALSE(v.file.Frozen());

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

// A volume that can clone files: an XFS image with reflink, mounted through a
// loop device. Needs root and mkfs.xfs (xfsprogs); elsewhere the test skips.
class ReflinkVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a loop device needs root";
    if (std::system("command -v mkfs.xfs >/dev/null 2>&1") != 0) GTEST_SKIP() << "mkfs.xfs is not installed";
    base_ = std::filesystem::temp_directory_path() / ("vss_reflink_" + std::to_string(::getpid()));
    mount_ = base_ / "volume";
    std::filesystem::create_directories(mount_);
    const std::string image = (base_ / "xfs.img").string();
    // XFS refuses file systems under 300 MB; the image stays sparse.
    const std::string make = "truncate -s 300M '" + image + "' && mkfs.xfs -q -m reflink=1 '" + image +
                             "' && mount -o loop '" + image + "' '" + mount_.string() + "'";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "could not mount an XFS loop image here";
    mounted_ = true;
  }
  void TearDown() override {
    if (holder_ >= 0) ::close(holder_);
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
    if (!base_.empty()) std::filesystem::remove_all(base_);
  }

  std::filesystem::path base_, mount_;
  bool mounted_ = false;
  int holder_ = -1;
};

TEST_F(ReflinkVolume, ASnapshotReadIsAPointInTimeCopyOfTheLockedFile) {
  const std::string path = (mount_ / "mail.pst").string();
  std::ofstream(path) << "before the writer came back";
  holder_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder_, 0);
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(holder_, F_OFD_SETLK, &lk), 0);

  VssOpen v = OpenVss(path);
  ASSERT_FALSE(v.err) << v.err.Message();
  EXPECT_TRUE(v.file.Frozen());
  // The holder rewrites the file while the snapshot is read.
  ASSERT_EQ(::pwrite(holder_, "REWRITTEN", 9, 0), 9);
  std::string buf(64, '\0');
  Result<size_t> n = v.file.Read(buf);
  ASSERT_TRUE(n);
  buf.resize(*n);
  EXPECT_EQ(buf, "before the writer came back");
  EXPECT_FALSE(v.file.Close());
  EXPECT_FALSE(CloseVss(*v.components, v.props));
  // The copy had no name: nothing is left beside the file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(mount_), {}), 1);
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
