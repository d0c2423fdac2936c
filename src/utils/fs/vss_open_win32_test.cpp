// The snapshot route on Windows with the system's own libraries.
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
#include <string>
#include <vector>

#include "log/log.hpp"
#include "utils/fs/fs.hpp"
#include "utils/fs/lock_holder.hpp"

namespace ridover::fs {
namespace {

namespace stdfs = std::filesystem;

bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Whether COM is still started on this thread.
bool comStartedHere() {
  const vss::Provider& p = vss::PlatformProvider();
  const vss::HRESULT hr = p.CoInitialize(nullptr);
  if (hr == 0 || hr == 1) p.CoUninitialize();
  return hr == 1;
}

// Under Wine the system's vssapi.dll loads, but its creator answers E_NOTIMPL:
// the snapshot attempt of a held file fails with the creator's message,
// leaves nothing to close and nothing started, and the next attempt (the next
// scan) goes the same way; the file itself is untouched.
TEST(VssOpenWin32, AHeldFileFailsCleanlyWithTheSystemsStubAndIsTriedAgain) {
  if (!underWine()) GTEST_SKIP() << "Wine's vssapi.dll only: a real system takes the snapshot";
  const stdfs::path dir = stdfs::temp_directory_path() / ("ridover-vss-" + std::to_string(::GetCurrentProcessId()));
  stdfs::remove_all(dir);
  stdfs::create_directories(dir);
  const std::string path = (dir / "held.db").string();
  std::ofstream(path, std::ios::binary) << "data";
  std::vector<std::string> logged;
  log::ResetForTest();
  log::SetOutputForTest([&](std::string_view line) { logged.emplace_back(line); });
  {
    testing::ExclusiveHolder holder(path);
    ASSERT_FALSE(holder.err()) << holder.err().Message();
    auto plain = Open(path);
    ASSERT_FALSE(plain.has_value());
    ASSERT_TRUE(Is(plain.error(), ErrSharingViolation));

    for (int scan = 0; scan < 2; ++scan) {
      SCOPED_TRACE(scan);
      logged.clear();
      VssOpen v = OpenVss(path);
      EXPECT_EQ(v.err.Message(), "Could not create backup components: Unknown error code 0x80004001");
      EXPECT_FALSE(v.file.IsOpen());
      EXPECT_TRUE(v.path.empty());
      EXPECT_EQ(v.components, nullptr);  // nothing for the caller to close
      EXPECT_FALSE(comStartedHere());
      ASSERT_EQ(logged.size(), 1u);
      // "9;<time>;<source>;<line>;<message>\n"
      EXPECT_EQ(logged[0].substr(0, 2), "9;");
      EXPECT_TRUE(logged[0].ends_with(
          ";Could not initializeCould not create backup components: Unknown error code 0x80004001\n"))
          << logged[0];
    }
  }
  log::ResetForTest();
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
