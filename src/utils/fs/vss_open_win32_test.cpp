// The snapshot route on Windows while no snapshot provider is available (as
// under Wine, whose vssapi.dll is a stub): a file held without sharing is
// refused by Open, and the snapshot attempt then fails cleanly, leaving
// nothing to close, so the caller retries the file at its next scan.
// First: windows.h defines macros named like the snapshot layer's constants.
#include "utils/fs/vss_open.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "log/log.hpp"
#include "utils/fs/fs.hpp"
#include "utils/fs/lock_holder.hpp"

namespace ridover::fs {
namespace {

namespace stdfs = std::filesystem;

TEST(VssOpenWin32, AHeldFileWithoutAProviderFailsCleanly) {
  const stdfs::path dir = stdfs::temp_directory_path() / ("ridover-vss-" + std::to_string(::GetCurrentProcessId()));
  stdfs::remove_all(dir);
  stdfs::create_directories(dir);
  const std::string path = (dir / "held.db").string();
  std::ofstream(path, std::ios::binary) << "data";
  std::string logged;
  log::ResetForTest();
  log::SetOutputForTest([&](std::string_view line) { logged.append(line); });
  {
    testing::ExclusiveHolder holder(path);
    ASSERT_FALSE(holder.err()) << holder.err().Message();
    auto plain = Open(path);
    ASSERT_FALSE(plain.has_value());
    ASSERT_TRUE(Is(plain.error(), ErrSharingViolation));

    VssOpen v = OpenVss(path);
    EXPECT_TRUE(v.err);
    EXPECT_FALSE(v.file.IsOpen());
    EXPECT_EQ(v.components, nullptr);  // nothing for the caller to close
  }
  log::ResetForTest();
  EXPECT_NE(logged.find(";Could not initialize"), std::string::npos) << logged;
  // The file itself is untouched and opens once it is released.
  auto after = Open(path);
  ASSERT_TRUE(after.has_value());
  char buf[8];
  auto n = after->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "data");
  after->Close();
  stdfs::remove_all(dir);
}

TEST(VssOpenWin32, SnapshotPathsFollowTheWindowsRules) {
  const SnapshotTarget t = snapshotTarget("C:\\Users/me/./a.txt");
  EXPECT_EQ(t.volume, "C:\\");
  EXPECT_EQ(snapshotPath("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3", t),
            "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3\\Users\\me\\a.txt");
}

}  // namespace
}  // namespace ridover::fs
