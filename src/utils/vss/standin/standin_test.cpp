// The Windows snapshot provider against the stand-in vssapi.dll beside this
// program: the real library loading, export look-up, calling convention, COM
// set-up through ole32 and string release through OleAut32, with a library
// whose objects record every call and fail any of them on request.
//
// The program is also its own helper process: with "--hold <path>" it holds
// the file without sharing, as another program would, and rewrites it when
// told to.
// First: windows.h defines macros named like the snapshot layer's constants.
#include "utils/fs/vss_open.hpp"
#include "utils/vss/descriptions.hpp"
#include "utils/vss/provider_win32.hpp"
#include "utils/vss/vss.hpp"
#include "utils/vss/vss_testing_log.hpp"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "base/clock.hpp"
#include "base/format.hpp"
#include "utils/fs/fs.hpp"

namespace ridover::vss {
namespace {

namespace stdfs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAreArray;

constexpr HRESULT kPending = 0x00042309;
constexpr HRESULT kCancelled = 0x0004230B;

// The stand-in's controls, looked up in the library the provider loaded.
struct Counts {
  int created;
  int live;
  int overReleases;
  int outstandingProps;
  int snapshotTaken;
  int snapshotRemoved;
};

struct StandIn {
  HMODULE module = nullptr;
  void (*Reset)(int xp) = nullptr;
  void (*ScriptFn)(const char*, const uint32_t*, int) = nullptr;
  void (*AsyncStatusesFn)(const char*, const uint32_t*, int) = nullptr;
  void (*AddWriter)(const wchar_t*, uint32_t, uint32_t) = nullptr;
  void (*SetDevice)(const wchar_t*) = nullptr;
  int (*CallsFn)(char*, int) = nullptr;
  void (*CountsFn)(Counts*) = nullptr;

  bool Loaded() const { return CountsFn != nullptr; }
  void Script(const char* method, std::vector<uint32_t> codes) {
    ScriptFn(method, codes.data(), static_cast<int>(codes.size()));
  }
  void AsyncStatuses(const char* method, std::vector<uint32_t> statuses) {
    AsyncStatusesFn(method, statuses.data(), static_cast<int>(statuses.size()));
  }
  std::vector<std::string> Calls() const {
    std::string text(static_cast<size_t>(CallsFn(nullptr, 0)) + 1, '\0');
    CallsFn(text.data(), static_cast<int>(text.size()));
    std::vector<std::string> out;
    std::istringstream in(text.c_str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  Counts Get() const {
    Counts c{};
    CountsFn(&c);
    return c;
  }

  static StandIn& Instance() {
    static StandIn s = [] {
      StandIn out;
      (void)PlatformProvider();  // the provider loaded its libraries at start
      out.module = ::GetModuleHandleW(L"vssapi.dll");
      if (out.module == nullptr) return out;
      auto find = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
            reinterpret_cast<void*>(::GetProcAddress(out.module, name)));
      };
      find(out.Reset, "StandInReset");
      find(out.ScriptFn, "StandInScript");
      find(out.AsyncStatusesFn, "StandInAsyncStatuses");
      find(out.AddWriter, "StandInAddWriter");
      find(out.SetDevice, "StandInSetDevice");
      find(out.CallsFn, "StandInCalls");
      find(out.CountsFn, "StandInGetCounts");
      return out;
    }();
    return s;
  }
};

// The platform's provider with the version text replaced, so that both table
// layouts can be driven on one system. Every library function stays the real
// one.
std::string fakeVersion;
const std::string& versionText() { return fakeVersion; }

class ProviderWithVersion {
 public:
  explicit ProviderWithVersion(const std::string& version) : p_(PlatformProvider()) {
    fakeVersion = version;
    p_.GetVersion = &versionText;
    SetProvider(&p_);
  }
  ~ProviderWithVersion() { SetProvider(nullptr); }
  Provider& provider() { return p_; }

 private:
  Provider p_;
};

// Whether COM is started on this thread: a fresh start answers S_OK, a start
// on top of a running one S_FALSE. Leaves the thread as it found it.
bool comStartedHere() {
  const Provider& p = PlatformProvider();
  const HRESULT hr = p.CoInitialize(nullptr);
  if (hr == S_OK || hr == S_FALSE) p.CoUninitialize();
  return hr == S_FALSE;
}

std::string readAll(fs::File& f) {
  std::string out;
  char buf[4096];
  for (;;) {
    Result<size_t> n = f.Read(buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

void writeFile(const stdfs::path& p, const std::string& content) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// Runs `fn` on a thread and moves the manual clock one poll at a time while it
// sleeps, so a wait of many seconds takes no real time.
void runTicking(ManualClock& clock, const std::function<void()>& fn) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    fn();
    done = true;
  });
  size_t advanced = 0;
  while (!done) {
    const size_t slept = clock.SleepLog().size();
    if (slept > advanced && clock.WaitForSleepers(1, std::chrono::milliseconds(20))) {
      clock.Advance(kAsyncPoll);
      advanced = slept;
    } else {
      std::this_thread::yield();
    }
  }
  t.join();
}

// A live folder with a file, and a snapshot device folder holding its frozen
// copy at the same place below the volume root.
class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standIn().Loaded()) << "the provider did not load the stand-in vssapi.dll beside this program";
    dir_ = stdfs::temp_directory_path() / ("ridover-standin-" + std::to_string(::GetCurrentProcessId()));
    stdfs::remove_all(dir_);
    live_ = (dir_ / "live" / "sub" / "mail.pst").string();
    writeFile(live_, "live content");
    const fs::SnapshotTarget target = fs::snapshotTarget(live_);
    ASSERT_EQ(target.volume.size(), 3u) << target.volume;  // a drive letter, a colon, a backslash
    device_ = (dir_ / "device").string();
    writeFile(device_ + target.below, kFrozen);
    standIn().Reset(0);
    const std::wstring wide = L"\\\\?\\" + stdfs::path(device_).wstring();
    standIn().SetDevice(wide.c_str());
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }

  static StandIn& standIn() { return StandIn::Instance(); }

  // Takes a snapshot of the live file's volume, reads the file from it and
  // closes the snapshot, as the upload does.
  struct Outcome {
    Error openErr;
    Error closeErr;
    std::string content;
    std::string path;
  };
  Outcome snapshotRead(Clock& clock = RealClock()) {
    Outcome o;
    fs::VssOpen v = fs::OpenVss(live_, clock);
    o.openErr = v.err;
    o.path = v.path;
    if (v.file.IsOpen()) {
      o.content = readAll(v.file);
      v.file.Close();
    }
    if (v.components) o.closeErr = fs::CloseVss(*v.components, v.props);
    return o;
  }

  // Every object the stand-in handed out was released exactly once, the
  // properties' strings were freed, and COM is stopped again on this thread.
  void expectAllReleased() {
    const Counts c = standIn().Get();
    EXPECT_EQ(c.live, 0) << "objects still referenced";
    EXPECT_EQ(c.overReleases, 0) << "releases of objects already released";
    EXPECT_EQ(c.outstandingProps, 0) << "snapshot properties not freed";
    EXPECT_FALSE(comStartedHere());
  }

  static constexpr const char* kFrozen = "frozen content";
  stdfs::path dir_;
  std::string live_;
  std::string device_;
};

// The calls of one wait on an asynchronous object of `method`.
void waited(std::vector<std::string>& calls, const std::string& method, bool xp) {
  calls.push_back(method);
  calls.push_back(xp ? "Wait()" : "Wait(4294967295)");
  calls.push_back("QueryStatus");
  calls.push_back("Release(" + method + ")");
}

std::vector<std::string> expectedSequence(bool xp) {
  std::vector<std::string> c = {"CreateVssBackupComponents", "InitializeForBackup(null)", "SetBackupState(0,0,1,0)"};
  waited(c, "GatherWriterMetadata", xp);
  c.push_back("StartSnapshotSet");
  c.push_back("IsVolumeSupported(GUID_NULL,C:\\)");
  c.push_back("AddToSnapshotSet(C:\\,GUID_NULL)");
  waited(c, "PrepareForBackup", xp);
  waited(c, "GatherWriterStatus", xp);
  if (!xp) {
    c.push_back("GetWriterStatusCount");
    c.push_back("GetWriterStatus(0)");
  }
  c.push_back("FreeWriterStatus");
  waited(c, "DoSnapshotSet", xp);
  waited(c, "GatherWriterStatus", xp);
  c.push_back("FreeWriterStatus");
  c.push_back("GetSnapshotProperties(5A5A0001-0002-0003-0405060708090A0B)");
  // The file is read here.
  c.push_back("VssFreeSnapshotProperties");
  waited(c, "BackupComplete", xp);
  waited(c, "GatherWriterStatus", xp);
  if (!xp) c.push_back("FreeWriterStatus");
  c.push_back("Release");
  return c;
}

TEST_F(StandInTest, OneSnapshotSetCallsTheSlotsInOrderWithTheirArguments) {
  struct Case {
    std::string version;
    bool xp;
  };
  for (const Case& tc : {Case{"Windows 5.1", true}, Case{"Windows 6.1", false}, Case{"Windows 5.2", false}}) {
    SCOPED_TRACE(tc.version);
    standIn().Reset(tc.xp);
    const std::wstring wide = L"\\\\?\\" + stdfs::path(device_).wstring();
    standIn().SetDevice(wide.c_str());
    standIn().AddWriter(L"System Writer", VSS_WS_STABLE, 0);
    ProviderWithVersion version(tc.version);
    LogCapture logs;

    const Outcome o = snapshotRead();
    EXPECT_FALSE(o.openErr) << o.openErr.Message();
    EXPECT_FALSE(o.closeErr) << o.closeErr.Message();
    EXPECT_EQ(o.content, kFrozen);
    EXPECT_THAT(standIn().Calls(), ElementsAreArray(expectedSequence(tc.xp)));
    const Counts c = standIn().Get();
    EXPECT_TRUE(c.snapshotTaken);
    EXPECT_TRUE(c.snapshotRemoved);  // with the components object, in the default context
    expectAllReleased();
    EXPECT_THAT(logs.Messages(), Contains("3;Initialized VSS successfully"));
    EXPECT_THAT(logs.Messages(), Contains("3;Discovering C:\\"));
    EXPECT_THAT(logs.Messages(), Contains("3;Closing VSS"));
  }
}

// A failing call of the stand-in, and the line the route logs for it.
struct FailureCase {
  const char* method;
  HRESULT code;
  std::string logged;  // "%s" stands for the code's description
  int writerState = VSS_WS_STABLE;
};

std::string describe(const std::string& logged, HRESULT code) {
  const size_t at = logged.find("%s");
  if (at == std::string::npos) return logged;
  return logged.substr(0, at) + std::string(errorDescription().at(code)) + logged.substr(at + 2);
}

HRESULT RIDOVER_COMCALL securityRefused(void*, int32_t, void*, void*, uint32_t, uint32_t, void*, uint32_t, void*) {
  return 0x8001011A;
}

TEST_F(StandInTest, EveryDescribedResultCodeReachesTheLog) {
  const std::string init = "9;Could not initialize";
  const std::string disc = "9;Could not discover";
  const std::string pre = "9;Could not pre-backup";
  const std::string add = disc + "Could not add C:\\ to snapshot set: %s";
  const std::string doSet = pre + "Could not do snapshot set: %s";
  const std::string writer = pre + "Could not get writer status: %s";
  const std::vector<FailureCase> cases = {
      {"CreateVssBackupComponents", 0x80042302, init + "Could not create backup components: %s"},
      {"InitializeForBackup", 0x80042301, init + "Could not initialize for backup: %s"},
      {"InitializeForBackup", 0x80042311, init + "Could not initialize for backup: %s"},
      {"SetBackupState", 0x80070057, init + "Could not set backup state: %s"},
      {"GatherWriterMetadata", 0x80042318, init + "Could not gather writer metadata: %s"},
      {"StartSnapshotSet", 0x80042316, disc + "Could not start snapshot set: %s"},
      {"IsVolumeSupported", 0x80070005, disc + "Could not check if volume C:\\ is supported: %s"},
      {"AddToSnapshotSet", 0x80042312, add},
      {"AddToSnapshotSet", 0x80042317, add},
      {"AddToSnapshotSet", 0x8004232C, add},
      {"AddToSnapshotSet", 0x80042308, add},
      {"AddToSnapshotSet", 0x80042304, add},
      {"AddToSnapshotSet", 0x80042306, add},
      {"AddToSnapshotSet", 0x8004230C, add},
      {"AddToSnapshotSet", 0x8004230E, add},
      {"AddToSnapshotSet", 0x8004230F, add},
      {"PrepareForBackup", 0x8007000E, pre + "Could not prepare for backup: %s"},
      {"GetWriterStatus", 0x80042319, writer},
      {"GetWriterStatus", 0x800423F0, writer},
      {"GetWriterStatus", 0x800423F1, writer},
      {"GetWriterStatus", 0x800423F2, writer},
      {"GetWriterStatus", 0x800423F3, writer},
      {"GetWriterStatus", 0x800423F4, writer},
      {"GetWriterStatus", 0x80042409, writer},
      {"DoSnapshotSet", 0x8004231F, doSet},
      {"DoSnapshotSet", 0x80042313, doSet},
      {"DoSnapshotSet", 0x80042314, doSet},
      // Described in the table, but listed for none of the calls of the flow.
      {"DoSnapshotSet", 0x80042327, pre + "Could not do snapshot set: Unknown error code 0x80042327"},
      {"DoSnapshotSet", 0x80042328, pre + "Could not do snapshot set: Unknown error code 0x80042328"},
      {"DoSnapshotSet", 0x80042329, pre + "Could not do snapshot set: Unknown error code 0x80042329"},
      {"FreeWriterStatus", 0x8000FFFF, pre + "Could not free writer status: Unknown error code 0x8000FFFF"},
      {"GetSnapshotProperties", 0x80070005, "9;Could not get propertiesCould not get snapshot properties: %s"},
      {"BackupComplete", 0x80042315, "9;Could not CloseBackupCould not mark backup complete: %s"},
      {"Release", 0x8000FFFF, "9;Could not TerminateCould not release BackupComponents: %s"},
      // A code the table does not know.
      {"DoSnapshotSet", 0x80040001, pre + "Could not do snapshot set: Unknown error code 0x80040001"},
  };
  std::set<HRESULT> covered;
  for (const FailureCase& tc : cases) {
    SCOPED_TRACE(Format("%s 0x%.X", tc.method, tc.code));
    standIn().Reset(0);
    const std::wstring wide = L"\\\\?\\" + stdfs::path(device_).wstring();
    standIn().SetDevice(wide.c_str());
    standIn().AddWriter(L"System Writer", VSS_WS_STABLE, 0);
    standIn().Script(tc.method, {tc.code});
    ProviderWithVersion version("Windows 6.1");
    LogCapture logs;

    const Outcome o = snapshotRead();
    const std::string want = describe(tc.logged, tc.code);
    EXPECT_THAT(logs.Messages(), Contains(want));
    EXPECT_TRUE(o.openErr || o.closeErr);
    const Counts c = standIn().Get();
    EXPECT_EQ(c.overReleases, 0);
    EXPECT_EQ(c.outstandingProps, 0);
    const std::string method = tc.method;
    if (method == "BackupComplete") {
      // A failed completion ends the closing before the object's release:
      // the object and COM on the thread stay as they are.
      EXPECT_EQ(c.live, 1);
      EXPECT_TRUE(comStartedHere());
      PlatformProvider().CoUninitialize();
    } else if (method == "Release") {
      // The reference is given up, but the failure keeps COM started.
      EXPECT_EQ(c.live, 0);
      EXPECT_TRUE(comStartedHere());
      PlatformProvider().CoUninitialize();
    } else {
      EXPECT_EQ(c.live, 0);
    }
    EXPECT_FALSE(comStartedHere());
    covered.insert(tc.code);
  }

  // The one code that only the security set-up of ole32 describes: the real
  // function cannot be made to fail, so its slot answers with the code.
  {
    standIn().Reset(0);
    ProviderWithVersion version("Windows 6.1");
    version.provider().CoInitializeSecurity = &securityRefused;
    LogCapture logs;
    const Outcome o = snapshotRead();
    EXPECT_TRUE(o.openErr);
    EXPECT_THAT(logs.Messages(),
                Contains(describe(init + "Error while initializing security: %s", 0x8001011A)));
    EXPECT_TRUE(standIn().Calls().empty());  // nothing created
    EXPECT_FALSE(comStartedHere());
    covered.insert(0x8001011A);
  }
  // Every code of the table was among them.
  for (const auto& [code, text] : errorDescription()) EXPECT_TRUE(covered.contains(code)) << Format("0x%.X", code);
}

TEST_F(StandInTest, AsyncWaitsGiveUpAsSpecifiedOnTheManualClock) {
  const std::string pending = "3;ASync op still pending, sleeping for 1 sec";
  struct Case {
    std::string name;
    std::string version;
    bool xp;
    const char* method;
    std::vector<uint32_t> statuses;
    size_t sleeps;
    long waits;  // of every asynchronous object of the attempt
    std::vector<std::string> logTail;  // the last lines logged
  };
  const std::vector<Case> cases = {
      {"snapshot still pending after 20 s",
       "Windows 6.1",
       false,
       "DoSnapshotSet",
       {kPending},
       21,
       25,
       {pending, "3;ASync op timed out", "3;Could not do snapshot set wait: Async op timed out",
        "9;Could not pre-backupAsync op timed out"}},
      {"writer metadata still pending after 20 s on XP",
       "Windows 5.1",
       true,
       "GatherWriterMetadata",
       {kPending},
       21,
       22,
       {pending, "3;ASync op timed out", "9;Could not initializeAsync op timed out"}},
      {"preparation cancelled after two polls",
       "Windows 6.1",
       false,
       "PrepareForBackup",
       {kPending, kPending, kCancelled},
       2,
       4,
       {pending, "3;ASync op was cancelled", "3;Could not prepare for backup wait: Async op was cancelled",
        "9;Could not pre-backupAsync op was cancelled"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    standIn().Reset(tc.xp);
    standIn().AsyncStatuses(tc.method, tc.statuses);
    ProviderWithVersion version(tc.version);
    ManualClock clock;
    LogCapture logs;
    Outcome o;
    runTicking(clock, [&] { o = snapshotRead(clock); });
    EXPECT_TRUE(o.openErr);
    EXPECT_EQ(clock.SleepLog(), std::vector<Duration>(tc.sleeps, kAsyncPoll));
    const std::vector<std::string> lines = logs.Messages();
    ASSERT_GE(lines.size(), tc.logTail.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(tc.logTail.size()), lines.end()), tc.logTail);
    const std::vector<std::string> calls = standIn().Calls();
    const std::string wait = tc.xp ? "Wait()" : "Wait(4294967295)";
    EXPECT_EQ(std::count(calls.begin(), calls.end(), wait), tc.waits) << ::testing::PrintToString(calls);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Release(" + std::string(tc.method) + ")"), 1);
    expectAllReleased();
  }
}

// The upload hands over what its listing saw: the copy in the snapshot is
// opened only when it is that very file, a regular one; another file or a
// folder found there in its place is refused, and the snapshot is still
// returned for the caller to close.
TEST_F(StandInTest, TheListedFileMustBeARegularFileInTheSnapshot) {
  Result<fs::FileStat> listed = fs::Stat(live_);
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  ASSERT_TRUE(listed->HasIdentity());
  // A real snapshot keeps every file's index; the stand-in's copy is a file
  // of its own, so the listing it stands for names the copy's index.
  Result<fs::FileStat> frozen = fs::Stat(device_ + fs::snapshotTarget(live_).below);
  ASSERT_TRUE(frozen.has_value()) << frozen.error().Message();
  ASSERT_NE(frozen->Index, listed->Index);
  fs::FileStat asSnapshotted = *listed;
  asSnapshotted.Index = frozen->Index;
  const struct {
    const char* name;
    fs::FileStat listed;
    bool opens;
  } cases[] = {
      {"the listed file", asSnapshotted, true},
      {"another file in its place", *listed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::VssOpen v = fs::OpenVss(live_, RealClock(), &c.listed);
    if (c.opens) {
      EXPECT_FALSE(v.err) << v.err.Message();
      EXPECT_EQ(readAll(v.file), kFrozen);
    } else {
      EXPECT_TRUE(Is(v.err, fs::ErrReplaced)) << v.err.Message();
      EXPECT_FALSE(v.file.IsOpen());
    }
    v.file.Close();
    ASSERT_NE(v.components, nullptr);
    EXPECT_FALSE(fs::CloseVss(*v.components, v.props));
    expectAllReleased();
    standIn().Reset(0);
    const std::wstring wide = L"\\\\?\\" + stdfs::path(device_).wstring();
    standIn().SetDevice(wide.c_str());
  }

  const std::string copy = device_ + fs::snapshotTarget(live_).below;
  stdfs::remove(copy);
  stdfs::create_directory(copy);
  standIn().Reset(0);
  const std::wstring wide = L"\\\\?\\" + stdfs::path(device_).wstring();
  standIn().SetDevice(wide.c_str());
  fs::VssOpen v = fs::OpenVss(live_, RealClock(), &*listed);
  EXPECT_TRUE(Is(v.err, fs::ErrReplaced)) << v.err.Message();
  EXPECT_FALSE(v.file.IsOpen());
  ASSERT_NE(v.components, nullptr);
  EXPECT_FALSE(fs::CloseVss(*v.components, v.props));
  expectAllReleased();
}

// A second process of this program that holds a file without sharing, as a
// mail client holds its store, and rewrites it when told to.
class Holder {
 public:
  explicit Holder(const std::string& path) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE childIn = nullptr, childOut = nullptr;
    if (!::CreatePipe(&childIn, &toChild_, &inherit, 0) || !::CreatePipe(&fromChild_, &childOut, &inherit, 0)) return;
    ::SetHandleInformation(toChild_, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(fromChild_, HANDLE_FLAG_INHERIT, 0);
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --hold \"" + stdfs::path(path).wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = childIn;
    si.hStdOutput = childOut;
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    started_ = ::CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &process_);
    // The child's ends belong to the child now: its exit ends our reads.
    ::CloseHandle(childIn);
    ::CloseHandle(childOut);
  }
  ~Holder() {
    Release();
    if (fromChild_) ::CloseHandle(fromChild_);
  }

  bool Started() const { return started_; }
  // The next line the holder writes; empty when it ended.
  std::string ReadLine() {
    std::string line;
    char c;
    DWORD n = 0;
    while (::ReadFile(fromChild_, &c, 1, &n, nullptr) && n == 1 && c != '\n') line.push_back(c);
    return line;
  }
  bool Send(const std::string& line) {
    DWORD n = 0;
    return ::WriteFile(toChild_, line.data(), static_cast<DWORD>(line.size()), &n, nullptr) && n == line.size();
  }
  // Closing its input lets the holder go; waits for it to end.
  void Release() {
    if (toChild_) ::CloseHandle(toChild_);
    toChild_ = nullptr;
    if (started_) {
      ::WaitForSingleObject(process_.hProcess, 60'000);
      ::CloseHandle(process_.hProcess);
      ::CloseHandle(process_.hThread);
      started_ = false;
    }
  }

 private:
  HANDLE toChild_ = nullptr;
  HANDLE fromChild_ = nullptr;
  PROCESS_INFORMATION process_{};
  bool started_ = false;
};

constexpr const char* kRewritten = "rewritten by its holder during the backup";

// The holder's side: open without sharing, say "held", rewrite the file on
// "rewrite", end when the input closes.
int hold(const char* path) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  auto say = [&](const std::string& line) {
    DWORD n = 0;
    ::WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
  };
  const std::wstring wide = stdfs::path(path).wstring();
  HANDLE f = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    say("error " + std::to_string(::GetLastError()) + "\n");
    return 1;
  }
  say("held\n");
  std::string line;
  char c;
  DWORD n = 0;
  while (::ReadFile(in, &c, 1, &n, nullptr) && n == 1) {
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    if (line == "rewrite") {
      const std::string text = kRewritten;
      DWORD written = 0;
      ::SetFilePointer(f, 0, nullptr, FILE_BEGIN);
      ::WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
      ::SetEndOfFile(f);
      ::FlushFileBuffers(f);
      say("rewritten\n");
    }
    line.clear();
  }
  ::CloseHandle(f);
  return 0;
}

TEST_F(StandInTest, AFileHeldWithoutSharingIsReadFromTheSnapshotWithItsFrozenContent) {
  standIn().AddWriter(L"System Writer", VSS_WS_STABLE, 0);
  Holder holder(live_);
  ASSERT_TRUE(holder.Started());
  ASSERT_EQ(holder.ReadLine(), "held");

  // The plain route is refused: that is what sends the file to a snapshot.
  Result<fs::File> plain = fs::Open(live_);
  ASSERT_FALSE(plain.has_value());
  EXPECT_TRUE(Is(plain.error(), fs::ErrSharingViolation)) << plain.error().Message();

  fs::VssOpen v = fs::OpenVss(live_);
  ASSERT_FALSE(v.err) << v.err.Message();
  EXPECT_EQ(v.path, "\\\\?\\" + device_ + fs::snapshotTarget(live_).below);
  // The holder changes the file while it is being backed up.
  ASSERT_TRUE(holder.Send("rewrite\n"));
  ASSERT_EQ(holder.ReadLine(), "rewritten");
  EXPECT_EQ(readAll(v.file), kFrozen);
  v.file.Close();
  EXPECT_FALSE(fs::CloseVss(*v.components, v.props));
  expectAllReleased();

  // The live file really was rewritten, and opens again once let go.
  holder.Release();
  Result<fs::File> after = fs::Open(live_);
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  EXPECT_EQ(readAll(*after), kRewritten);
}

// Later systems' libraries may export the creator and the release only under
// their undecorated names: vssapi_internal.dll, beside this program, is the
// stand-in built that way.
TEST(StandInLibrary, TheUndecoratedExportsOfLaterSystemsAreFound) {
  const HMODULE m = ::LoadLibraryExW(L"vssapi_internal.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  ASSERT_NE(m, nullptr) << "error " << ::GetLastError();
  // Whatever is found is found under the undecorated names.
  for (const char* name : {kCreatorExport32, kCreatorExport64, "VssFreeSnapshotProperties"}) {
    EXPECT_EQ(::GetProcAddress(m, name), nullptr) << name;
  }

  const Provider p = FromVssModule(m);
  EXPECT_NE(p.VssFreeSnapshotProperties, nullptr);
  ASSERT_NE(p.CreateVssBackupComponents, nullptr);
  void* object = nullptr;
  EXPECT_EQ(p.CreateVssBackupComponents(&object), S_OK);
  ASSERT_NE(object, nullptr);
  // The object comes with one reference, the creator's: releasing it leaves none.
  using Release = ULONG(RIDOVER_COMCALL*)(void*);
  EXPECT_EQ(reinterpret_cast<Release>(static_cast<ComObject*>(object)->vtbl[2])(object), 0u);
  ::FreeLibrary(m);
}

}  // namespace
}  // namespace ridover::vss

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--hold") return ridover::vss::hold(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
