#include "utils/fs/names.hpp"

#include <gtest/gtest.h>

namespace ridover::fs {
namespace {

TEST(GetMappedName, LongPathForms) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"C:\\Users/me/a.txt", "\\\\?\\C:\\Users\\me\\a.txt"},
      // A path composed on a drive root keeps its doubled backslash.
      {"C:\\/Users/me", "\\\\?\\C:\\\\Users\\me"},
      // UNC: no prefix, only the slashes change.
      {"\\\\srv\\share/dir/f.txt", "\\\\srv\\share\\dir\\f.txt"},
      // Two forward slashes are not UNC: the test looks at the input.
      {"//srv/share/f.txt", "\\\\?\\\\\\srv\\share\\f.txt"},
      // A snapshot device path is already prefixed and stays as it is.
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3\\Users\\me\\a.txt",
       "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3\\Users\\me\\a.txt"},
      {"a", "\\\\?\\a"},
      {"\\", "\\\\?\\\\"},  // one backslash is not two
      {"", "\\\\?\\"},
      {"docs/a.txt", "\\\\?\\docs\\a.txt"},
      // Nothing else is normalised.
      {"C:\\a/./b/../c//d", "\\\\?\\C:\\a\\.\\b\\..\\c\\\\d"},
  };
  for (const auto& c : cases) EXPECT_EQ(getMappedName(c.in), c.want) << "getMappedName(" << c.in << ")";
}

TEST(VolumeName, DriveUncOrNothing) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"C:\\/Users/me/a.txt", "C:"},
      {"d:", "d:"},
      {"C:relative", "C:"},
      {"\\\\srv\\share/dir/f.txt", "\\\\srv\\share"},
      {"\\\\srv\\share", "\\\\srv\\share"},
      {"//srv/share/x", "//srv/share"},
      {"\\\\srv", ""},         // no share
      {"\\\\srv\\", ""},       // empty share
      {"\\\\srv\\\\x", ""},    // empty share
      {"\\\\\\srv\\share", ""},  // three separators: no server
      {"\\Users\\me", ""},
      {"1:\\x", ""},  // not a drive letter
      {"docs/a.txt", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(VolumeName(c.in), c.want) << "VolumeName(" << c.in << ")";
}

TEST(CleanWindowsPath, RepositoryPaths) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"C:/Data//x/../y/", "C:\\Data\\y"},
      {"C:/", "C:\\"},  // the separator after a drive root stays
      {"C:\\", "C:\\"},
      {"C:\\\\", "C:\\"},
      {"C:\\Data\\.", "C:\\Data"},
      {"C:\\..\\a", "C:\\a"},  // nothing above the root
      {"C:a\\..", "C:."},
      {"C:", "C:."},
      {"\\\\srv\\share/dir/../f/", "\\\\srv\\share\\f"},
      {"//srv/share/", "\\\\srv\\share\\"},
      {"\\\\srv\\share\\a\\..", "\\\\srv\\share\\"},
      {"\\\\srv\\share", "\\\\srv\\share"},
      {"a/b/../../..", ".."},
      {"./a/", "a"},
      {"\\x\\\\y", "\\x\\y"},
      {"", "."},
      // A relative path stays relative even when a "C:" element comes to the
      // front: it does not become a path on that drive.
      {"a/../C:/x", ".\\C:\\x"},
      {".\\C:", ".\\C:"},
      {"./d:/", ".\\d:"},
      {"a\\..\\C:..\\x", ".\\C:..\\x"},
      {"ab:c/d", "ab:c\\d"},  // no drive letter in front: nothing to guard
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanWindowsPath(c.in), c.want) << "CleanWindowsPath(" << c.in << ")";
    // A clean path is its own clean form.
    EXPECT_EQ(CleanWindowsPath(c.want), c.want) << "CleanWindowsPath(" << c.want << ")";
  }
}

TEST(CleanPosixPath, RepositoryPaths) {
  EXPECT_EQ(CleanPosixPath("/srv//data/x/../y/"), "/srv/data/y");
  EXPECT_EQ(CleanPosixPath("/"), "/");
  EXPECT_EQ(CleanPosixPath("/.."), "/");
  EXPECT_EQ(CleanPosixPath("data\\x/./"), "data\\x");  // a backslash is a name character here
#ifndef _WIN32
  EXPECT_EQ(CleanRepositoryPath("/home//me/"), "/home/me");
#else
  EXPECT_EQ(CleanRepositoryPath("C:/Data//x/../y/"), "C:\\Data\\y");
#endif
}

TEST(IsAbsolutePath, WindowsAndPosixRules) {
  struct Case {
    std::string_view in;
    bool windows, posix;
  } cases[] = {
      {"Z:\\pki\\client.pem", true, false},
      {"D:/pki/bootstrap-cert.pem", true, false},
      {"c:\\", true, false},
      {"\\\\srv\\share\\pki\\client.pem", true, false},
      {"//srv/share/client.pem", true, true},
      {"\\\\?\\C:\\pki\\client.pem", true, false},
      {"\\\\.\\PhysicalDrive0", true, false},
      {"/etc/ridover/key.pem", false, true},  // the root of the current drive
      {"\\pki\\client.pem", false, false},
      {"C:pki\\client.pem", false, false},  // the current folder of drive C:
      {"C:", false, false},
      {"1:\\x", false, false},
      {"bootstrap-cert.pem", false, false},
      {"pki/client.pem", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAbsoluteWindowsPath(c.in), c.windows) << "IsAbsoluteWindowsPath(" << c.in << ")";
    EXPECT_EQ(IsAbsolutePosixPath(c.in), c.posix) << "IsAbsolutePosixPath(" << c.in << ")";
#ifdef _WIN32
    EXPECT_EQ(IsAbsolutePath(c.in), c.windows) << "IsAbsolutePath(" << c.in << ")";
#else
    EXPECT_EQ(IsAbsolutePath(c.in), c.posix) << "IsAbsolutePath(" << c.in << ")";
#endif
  }
}

TEST(LastElement, WindowsAndPosixRules) {
  struct Case {
    std::string_view in, windows, posix;
  } cases[] = {
      {"C:\\Windows", "Windows", "C:\\Windows"},
      {"C:\\Users/me\\Docs", "Docs", "me\\Docs"},
      {"C:\\", "", "C:\\"},
      {"C:/", "", ""},
      {"\\\\srv\\share", "share", "\\\\srv\\share"},
      {"/srv/data/x", "x", "x"},
      {"C:", "C:", "C:"},
      {"name", "name", "name"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LastElementWindows(c.in), c.windows) << "LastElementWindows(" << c.in << ")";
    EXPECT_EQ(LastElementPosix(c.in), c.posix) << "LastElementPosix(" << c.in << ")";
#ifdef _WIN32
    EXPECT_EQ(LastElement(c.in), c.windows) << "LastElement(" << c.in << ")";
#else
    EXPECT_EQ(LastElement(c.in), c.posix) << "LastElement(" << c.in << ")";
#endif
  }
}

TEST(TimeFromFileTime, ClampsToTheTimePointRange) {
  using std::chrono::nanoseconds;
  constexpr uint64_t kUnixEpoch = 116'444'736'000'000'000ULL;
  // The widest span of 100 ns ticks a nanosecond time point holds either side
  // of 1970.
  constexpr uint64_t kSpan = 92'233'720'368'547'758ULL;
  struct Case {
    const char* name;
    uint64_t ticks;
    TimePoint want;
  } cases[] = {
      {"zero", 0, TimePoint::min()},
      {"one", 1, TimePoint::min()},
      {"before the earliest", kUnixEpoch - kSpan - 1, TimePoint::min()},
      {"the earliest", kUnixEpoch - kSpan, TimePoint(nanoseconds(-9'223'372'036'854'775'800LL))},
      {"Unix epoch", kUnixEpoch, TimePoint()},
      {"one tick after", kUnixEpoch + 1, TimePoint(nanoseconds(100))},
      {"2040-01-01", kUnixEpoch + 2'208'988'800ULL * 10'000'000ULL, TimePoint(std::chrono::seconds(2'208'988'800LL))},
      {"the latest", kUnixEpoch + kSpan, TimePoint(nanoseconds(9'223'372'036'854'775'800LL))},
      {"after the latest", kUnixEpoch + kSpan + 1, TimePoint::max()},
      {"largest signed", 0x7FFF'FFFF'FFFF'FFFFULL, TimePoint::max()},
      {"largest", UINT64_MAX, TimePoint::max()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TimeFromFileTime(c.ticks).time_since_epoch().count(), c.want.time_since_epoch().count()) << c.name;
}

TEST(VersionText, WindowsAndLinux) {
  EXPECT_EQ(WindowsVersionText(0x0A280105), "Windows 5.1");  // XP SP3: build 2600 in the high word
  EXPECT_EQ(WindowsVersionText(0x0CE40205), "Windows 5.2");
  EXPECT_EQ(WindowsVersionText(0x1DB10106), "Windows 6.1");
  EXPECT_EQ(WindowsVersionText(0x0000000A), "Windows 10.0");
  EXPECT_EQ(LinuxVersionText("6.1.0-18-amd64"), "Linux 6.1");
  EXPECT_EQ(LinuxVersionText("6.18.44-fc-v2633"), "Linux 6.18");
  EXPECT_EQ(LinuxVersionText("5.10"), "Linux 5.10");
  EXPECT_EQ(LinuxVersionText("4"), "Linux 4.0");
  EXPECT_EQ(LinuxVersionText("junk"), "Linux 0.0");
}

}  // namespace
}  // namespace ridover::fs
