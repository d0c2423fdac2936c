/*
 * Tests OpenVss and CloseVss against a ScriptedProvider, whose recorded calls the tests count and
 * whose answers each test scripts. A temporary folder plays the snapshot's device path and holds a
 * different copy of the live file at the path snapshotPath derives for it, so reading "snapshot
 * bytes" proves the copy was opened, not the live file. Each test checks three things: the calls
 * made (Release, DoSnapshotSet, CoInitialize against CoUninitialize), the lines LogCapture caught,
 * and which handles OpenVss hands back to the caller when it fails.
 */
#include "utils/fs/vss_open.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "utils/vss/testing.hpp"
#include "utils/vss/vss_testing_log.hpp"

namespace ridover::fs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vss::LogCapture;
using vss::ScriptedProvider;

// Used only as a prefix: each expected path is this string followed by the file's path below its
// volume.
constexpr const char* kShadow = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy5";

TEST(SnapshotPathsWindows, VolumeAndPathBelowItUnderTheDevicePath) {
  struct Case {
    const char* name;
    const char* volume;
    const char* path;
  };
  // Forward slashes become backslashes, "." and ".." are resolved, and ".." at the volume's root
  // stays there. For example, "C:\\a/./b/../c//d.txt" gives volume "C:\\" and "\\a\\c\\d.txt". A
  // UNC name's volume is its server and share, and a relative name gets "\\" as its volume.
  const std::vector<Case> cases = {
      {"C:\\Data\\y/sub/a.txt", "C:\\", "\\Data\\y\\sub\\a.txt"},
      {"C:\\/Users/me/a.txt", "C:\\", "\\Users\\me\\a.txt"},
      {"C:\\Users\\me/mail.pst", "C:\\", "\\Users\\me\\mail.pst"},
      {"C:\\a/./b/../c//d.txt", "C:\\", "\\a\\c\\d.txt"},
      {"C:\\../../x.txt", "C:\\", "\\x.txt"},  // never above the snapshot's root
      {"\\\\srv\\share/dir/f.txt", "\\\\srv\\share\\", "\\dir\\f.txt"},
      {"docs/a.txt", "\\", "\\docs\\a.txt"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const SnapshotTarget t = WindowsSnapshotTarget(tc.name);
    EXPECT_EQ(t.volume, tc.volume);
    EXPECT_EQ(WindowsSnapshotPath(kShadow, t.below), std::string(kShadow) + tc.path);
  }
}

// A folder that plays the snapshot's device path: the file's copy sits at its
// path below the volume, so a read proves which file was opened.
class OpenVssTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random seed and the test's name keep runs and tests apart; remove_all clears anything a
    // failed earlier run left behind.
    base_ = std::filesystem::temp_directory_path() /
            ("vss_open_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(base_);
    std::filesystem::create_directories(base_ / "live");
    live_ = (base_ / "live" / "mail.pst").string();
    std::ofstream(live_) << "live bytes";
    snapshotRoot_ = (base_ / "shadow").string();
    // copy_ is derived the way OpenVss derives its path from the provider's device path, so the
    // tests find the copy only while snapshotTarget and snapshotPath agree with OpenVss.
    target_ = snapshotTarget(live_);
    copy_ = snapshotPath(snapshotRoot_, target_);
    std::filesystem::create_directories(std::filesystem::path(copy_).parent_path());
    std::ofstream(copy_) << "snapshot bytes";
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  // Widens byte by byte, which keeps a path unchanged only if it is ASCII.
  std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

  std::string read(File& f) {
    std::string out(64, '\0');
    Result<size_t> n = f.Read(out);
    // A failed read yields an empty string, so the comparison fails instead of the test crashing.
    out.resize(n ? *n : 0);
    return out;
  }

  std::filesystem::path base_;
  std::string live_, snapshotRoot_, copy_;
  SnapshotTarget target_;
  LogCapture logs_;
};

TEST_F(OpenVssTest, ReadsTheCopyUnderTheSnapshotRootAndCloses) {
  ScriptedProvider p;
  // The provider reports this folder as the snapshot's device, so OpenVss opens copy_ there.
  p.devicePath = wide(snapshotRoot_);
  VssOpen v = OpenVss(live_);
  ASSERT_FALSE(v.err) << v.err.Message();
  ASSERT_TRUE(v.components);
  EXPECT_EQ(v.path, copy_);
  EXPECT_EQ(v.file.Name(), copy_);
  EXPECT_EQ(read(v.file), "snapshot bytes");
  EXPECT_FALSE(v.file.Close());
  // The volume goes into the snapshot set once, as the volume snapshotTarget derived for the live
  // file.
  EXPECT_EQ(p.Count("AddToSnapshotSet(" + target_.volume + ")"), 1);
  EXPECT_FALSE(CloseVss(*v.components, v.props));
  // COM is stopped last, after every other call of the close.
  EXPECT_EQ(p.calls.back(), "CoUninitialize");
  EXPECT_EQ(p.Count("Release"), 1);
  EXPECT_EQ(p.Outstanding(), 0);
  const std::vector<std::string> msgs = logs_.Messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), "3;Closing VSS");
  EXPECT_THAT(msgs, ::testing::Contains("3;Discovering " + target_.volume));
}

// Nothing is reused between opens: each OpenVss creates its own components and snapshot set, and
// each CloseVss releases them, so two rounds count two of each.
TEST_F(OpenVssTest, EachFileTakesItsOwnSnapshot) {
  ScriptedProvider p;
  p.devicePath = wide(snapshotRoot_);
  for (int i = 0; i < 2; ++i) {
    VssOpen v = OpenVss(live_);
    ASSERT_FALSE(v.err);
    EXPECT_EQ(read(v.file), "snapshot bytes");
    v.file.Close();
    EXPECT_FALSE(CloseVss(*v.components, v.props));
  }
  EXPECT_EQ(p.Count("CreateVssBackupComponents"), 2);
  EXPECT_EQ(p.Count("DoSnapshotSet"), 2);
  EXPECT_EQ(p.Count("Release"), 2);
}

TEST_F(OpenVssTest, FileMissingInTheSnapshotReturnsTheHandlesWithTheError) {
  ScriptedProvider p;
  // This folder is never created, so the file's path inside it does not exist.
  p.devicePath = wide((base_ / "empty-shadow").string());
  VssOpen v = OpenVss(live_);
  ASSERT_TRUE(v.err);
  EXPECT_TRUE(IsNotExist(v.err));
  EXPECT_FALSE(v.file.IsOpen());
  ASSERT_TRUE(v.components);
  // The path is still filled in on failure, so the caller can report which path failed.
  EXPECT_EQ(v.path, snapshotPath((base_ / "empty-shadow").string(), target_));
  EXPECT_EQ(p.Count("Release"), 0);  // the snapshot stays for the caller to close
  EXPECT_THAT(logs_.Messages(), ::testing::Contains(HasSubstr("3;Error opening file " + v.path + " for reading: ")));
  EXPECT_FALSE(CloseVss(*v.components, v.props));
  EXPECT_EQ(p.Outstanding(), 0);
}

TEST_F(OpenVssTest, FailuresBeforeTheOpenAreLoggedAndLeaveNothingToClose) {
  struct Case {
    const char* name;
    const char* version;
    std::function<void(ScriptedProvider&)> script;
    std::string wantLog;
  };
  // Every case fails before the file is opened. v then carries an error but no components, no open
  // file and an empty path.
  const std::vector<Case> cases = {
      {"initialize", "Windows 6.1", [](auto& p) { p.Script("CreateVssBackupComponents", {0x80070005}); },
       "9;Could not initializeCould not create backup components: The caller does not have sufficient backup "
       "privileges or is not an administrator."},
      {"volume not supported", "Windows 6.1", [](auto& p) { p.volumeSupported = 0; },
       "9;Could not discoverVolume not supported"},
      {"writer not stable on 2003", "Windows 5.2",
       [](auto& p) { p.writers.push_back({vss::GUID{1}, vss::GUID{2}, u"Busy", 7, 0}); },
       "9;Could not pre-backupWriter Busy (0x00000001000000000000000000000000 : 0x00000002000000000000000000000000) "
       // The error's own line break stays inside the log line, escaped.
       "is not ready: VSS_WRITER_STATE=7 HRESULT=0x\\n"},
      {"properties", "Windows 6.1", [](auto& p) { p.Script("GetSnapshotProperties", {0x80042308}); },
       "9;Could not get propertiesCould not get snapshot properties: pwszVolumeName does not correspond to an "
       "existing volume or remote file share."},
      {"a 32-bit agent on 64-bit Windows", "Windows 10.0", [](auto& p) { p.wow64 = true; },
       "9;Could not initializeSnapshots cannot be taken by a 32-bit agent on 64-bit Windows; install the 64-bit "
       "agent to back up files that other programs hold open"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    logs_.Clear();
    ScriptedProvider p(tc.version);
    ::testing::internal::CaptureStdout();
    tc.script(p);
    // Standard output is captured around the call and discarded.
    VssOpen v = OpenVss(live_);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(v.err);
    EXPECT_FALSE(v.components);
    EXPECT_FALSE(v.file.IsOpen());
    EXPECT_TRUE(v.path.empty());
    EXPECT_EQ(logs_.Messages().back(), tc.wantLog);
    // The 32-bit check comes before any COM call, so the provider sees nothing at all.
    if (p.wow64) EXPECT_TRUE(p.calls.empty()) << "no COM work: " << ::testing::PrintToString(p.calls);
    // Components exist only when their creation was reached and did not fail, and only those are
    // released, once.
    const bool created = std::string(tc.name) != "initialize" && !p.wow64;
    // Only the properties case gets past the snapshot set, failing on the call after it.
    EXPECT_EQ(p.Count("DoSnapshotSet"), std::string(tc.name) == "properties" ? 1 : 0);
    // Whatever was created is released again: no snapshot remains.
    EXPECT_EQ(p.Count("Release"), created ? 1 : 0);
    // Every started COM session is stopped again, whichever step failed.
    EXPECT_EQ(p.Count("CoUninitialize"), p.Count("CoInitialize"));
  }
}

TEST_F(OpenVssTest, WriterStateDoesNotStopTheSnapshotOnXP) {
  ScriptedProvider p("Windows 5.1");
  p.devicePath = wide(snapshotRoot_);
  // The same busy writer that fails the "Windows 5.2" case above.
  p.writers.push_back({vss::GUID{1}, vss::GUID{2}, u"Busy", 7, 0});
  VssOpen v = OpenVss(live_);
  ASSERT_FALSE(v.err);
  EXPECT_EQ(read(v.file), "snapshot bytes");
  v.file.Close();
  EXPECT_FALSE(CloseVss(*v.components, v.props));
}

TEST_F(OpenVssTest, CloseVssStopsAtTheFirstFailure) {
  {
    ScriptedProvider p;
    p.devicePath = wide(snapshotRoot_);
    VssOpen v = OpenVss(live_);
    ASSERT_FALSE(v.err);
    v.file.Close();
    logs_.Clear();
    // Scripted after OpenVss, so only the close meets the failure.
    p.Script("BackupComplete", {0x80042302});
    Error err = CloseVss(*v.components, v.props);
    EXPECT_EQ(err.Message(), "Could not mark backup complete: Unexpected error.");
    // The failure is logged after "Closing VSS", and nothing further is logged.
    EXPECT_THAT(logs_.Messages(), ElementsAre("3;Closing VSS", "9;Could not CloseBackupCould not mark backup complete: "
                                                               "Unexpected error."));
    EXPECT_EQ(p.Count("Release"), 0);  // Terminate is not called
    EXPECT_EQ(p.Count("CoUninitialize"), 0);
  }
  {
    ScriptedProvider p;
    p.devicePath = wide(snapshotRoot_);
    VssOpen v = OpenVss(live_);
    ASSERT_FALSE(v.err);
    v.file.Close();
    logs_.Clear();
    // With BackupComplete succeeding, the close gets as far as Release. Its failure there stops
    // the close before CoUninitialize.
    p.Script("Release", {0x8000FFFF});
    Error err = CloseVss(*v.components, v.props);
    EXPECT_EQ(err.Message(), "Could not release BackupComponents: Unexpected error.");
    EXPECT_EQ(logs_.Messages().back(), "9;Could not TerminateCould not release BackupComponents: Unexpected error.");
    EXPECT_EQ(p.Count("CoUninitialize"), 0);
  }
}

}  // namespace
}  // namespace ridover::fs
