// The Windows side of the service shell (run under Wine here): the service
// control manager's dispatcher, the event source, the stop request, the
// executable's path and the live heap figure.
#include "standalone/filesd/operation/dispatcher_win32.hpp"
#include "standalone/filesd/operation/entry.hpp"
#include "standalone/filesd/operation/housekeeping.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "base/memory.hpp"
#include "log/log.hpp"

namespace ridover::operation {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// One dispatcher call per process: Wine remembers a failed one and answers a
// second with another error.
TEST(ScmDispatcher, FailsOutsideTheServiceControlManager) {
  ScmDispatcher d;
  log::ResetForTest();
  std::string out;
  log::SetOutputForTest([&](std::string_view text) { out += text; });
  bool ran = false;
  const Error err = startService([&](ServiceWithChannel&) { ran = true; }, d);
  log::ResetForTest();
  ASSERT_TRUE(err);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(Is(err, SystemError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT))) << err.Message();
  EXPECT_NE(out.find(";Error running service " + err.Message() + "\n"), std::string::npos) << out;
}

TEST(ScmDispatcher, StopCodes) {
  EXPECT_EQ(StopCodesOf(true, 0), (StopCodes{0, 0}));   // the normal end: no error
  EXPECT_EQ(StopCodesOf(false, 0), (StopCodes{0, 0}));
  EXPECT_EQ(StopCodesOf(false, 1), (StopCodes{1, 0}));  // the event source failed
  EXPECT_EQ(StopCodesOf(true, 7), (StopCodes{ERROR_SERVICE_SPECIFIC_ERROR, 7}));
}

TEST(ServiceWin32, TheEventSourceOpens) { EXPECT_FALSE(OpenEventSource()); }

// What the service asks for at start: the backup privilege in force in the
// process's token afterwards (a token without it gives an error instead), and
// the restore privilege left as it was.
TEST(ServiceWin32, TheBackupPrivilegeIsPutInForce) {
  auto enabled = [](const wchar_t* name) {
    HANDLE token = nullptr;
    EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    LUID luid{};
    EXPECT_TRUE(::LookupPrivilegeValueW(nullptr, name, &luid));
    DWORD size = 0;
    ::GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
    std::vector<char> buf(size);
    EXPECT_TRUE(::GetTokenInformation(token, TokenPrivileges, buf.data(), size, &size));
    ::CloseHandle(token);
    const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buf.data());
    for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
      const LUID_AND_ATTRIBUTES& p = privileges->Privileges[i];
      if (p.Luid.LowPart == luid.LowPart && p.Luid.HighPart == luid.HighPart)
        return (p.Attributes & SE_PRIVILEGE_ENABLED) != 0;
    }
    return false;
  };
  const bool restoreBefore = enabled(L"SeRestorePrivilege");
  if (Error err = EnableBackupPrivilege()) {
    EXPECT_TRUE(Is(err, SystemError(ERROR_NOT_ALL_ASSIGNED))) << err.Message();
    GTEST_SKIP() << "this account does not hold the backup privilege";
  }
  EXPECT_TRUE(enabled(L"SeBackupPrivilege"));
  EXPECT_EQ(enabled(L"SeRestorePrivilege"), restoreBefore);
}

// The service helper: when the test below registers this program as a
// service, the manager starts it with this test selected and a folder to
// report in. It runs the real dispatcher with a daemon body that serves
// control requests until one says stop.
std::string helperFolder() {
  for (const std::string& a : ::testing::internal::GetArgvs()) {
    if (a.rfind("--ridover-service-folder=", 0) == 0) return a.substr(25);
  }
  return "";
}

void note(const std::string& folder, const std::string& line) {
  std::ofstream(stdfs::u8path(folder) / "events.txt", std::ios::app | std::ios::binary) << line << "\n";
}

TEST(ScmHelper, RunAsService) {
  const std::string folder = helperFolder();
  if (folder.empty()) GTEST_SKIP() << "run by the service control manager only";
  myservice svc([&](ServiceWithChannel& s) {
    note(folder, "body started");
    while (auto req = s.readingChannel().Pop()) {
      const auto [what, stop] = s.handleOperation(*req);
      note(folder, "handled " + what);
      if (stop) return;
    }
  });
  ScmDispatcher d;
  const Error err = d.Run("RidoverTest", svc);
  note(folder, err ? "dispatcher failed: " + err.Message() : "dispatcher returned");
}

std::string readAll(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct ScHandle {
  SC_HANDLE h;
  explicit ScHandle(SC_HANDLE x) : h(x) {}
  ~ScHandle() {
    if (h) ::CloseServiceHandle(h);
  }
};

DWORD stateOf(SC_HANDLE service) {
  SERVICE_STATUS st{};
  return ::QueryServiceStatus(service, &st) ? st.dwCurrentState : 0;
}

// Waits (bounded generously: Wine starts a whole process) until the service
// is in `state`.
bool waitForState(SC_HANDLE service, DWORD state) {
  for (int i = 0; i < 600; ++i) {
    if (stateOf(service) == state) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(ScmDispatcher, ServiceLifecycleUnderTheServiceControlManager) {
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ASSERT_NE(scm.h, nullptr) << ::GetLastError();
  const stdfs::path folder =
      stdfs::temp_directory_path() / ("ridover-svc-" + std::to_string(::GetCurrentProcessId()));
  stdfs::remove_all(folder);
  stdfs::create_directories(folder);
  wchar_t self[32768];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, 32768);
  const std::wstring command = L"\"" + std::wstring(self, n) +
                               L"\" --gtest_filter=ScmHelper.RunAsService \"--ridover-service-folder=" +
                               folder.wstring() + L"\"";
  const std::wstring name = L"RidoverTest";
  // A service left by an interrupted run goes first.
  if (ScHandle old(::OpenServiceW(scm.h, name.c_str(), SERVICE_ALL_ACCESS)); old.h) {
    SERVICE_STATUS st{};
    ::ControlService(old.h, SERVICE_CONTROL_STOP, &st);
    ::DeleteService(old.h);
  }
  ScHandle svc(::CreateServiceW(scm.h, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                nullptr, nullptr, nullptr));
  ASSERT_NE(svc.h, nullptr) << ::GetLastError();
  const bool started = ::StartServiceW(svc.h, 0, nullptr);
  const bool running = started && waitForState(svc.h, SERVICE_RUNNING);
  SERVICE_STATUS status{};
  DWORD accepted = 0;
  if (::QueryServiceStatus(svc.h, &status)) accepted = status.dwControlsAccepted;
  // Interrogate is answered; the service goes on running.
  SERVICE_STATUS after{};
  const bool interrogated = running && ::ControlService(svc.h, SERVICE_CONTROL_INTERROGATE, &after);
  const bool stopSent = running && ::ControlService(svc.h, SERVICE_CONTROL_STOP, &after);
  const bool stopped = waitForState(svc.h, SERVICE_STOPPED);
  SERVICE_STATUS final{};
  ::QueryServiceStatus(svc.h, &final);
  ::DeleteService(svc.h);
  // The helper's last line is written after the dispatcher returned.
  std::string events;
  for (int i = 0; i < 100 && readAll(folder / "events.txt").find("dispatcher") == std::string::npos; ++i)
    std::this_thread::sleep_for(100ms);
  events = readAll(folder / "events.txt");
  std::error_code ec;
  stdfs::remove_all(folder, ec);

  ASSERT_TRUE(started) << ::GetLastError();
  ASSERT_TRUE(running) << events;
  EXPECT_EQ(accepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  EXPECT_TRUE(interrogated);
  EXPECT_TRUE(stopSent);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(final.dwWin32ExitCode, 0u);
  EXPECT_EQ(events, "body started\nhandled interrogate\nhandled shutdown\ndispatcher returned\n");
}

TEST(EntryWin32, TheStopRequestReachesALocalListener) {
  WSADATA data{};
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET l = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(l, 1), 0);
  int len = sizeof addr;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t port = ntohs(addr.sin_port);
  auto got = std::async(std::launch::async, [l] {
    SOCKET c = ::accept(l, nullptr, nullptr);
    std::string text;
    char buf[512];
    int n;
    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) text.append(buf, n);
    ::closesocket(c);
    return text;
  });
  EXPECT_FALSE(SendStopRequest(port));
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
  const std::string request = got.get();
  EXPECT_EQ(request.rfind("POST /service/stop HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(request.substr(request.size() - 6), "\r\n\r\n{}");
  ::closesocket(l);
  // Nobody listening any more: a failure, reported at once.
  const Error refused = SendStopRequest(port);
  EXPECT_TRUE(refused);
}

TEST(EntryWin32, TheExecutablePathIsTheRunningImage) {
  const std::string p = ExecutablePath("bare-name");
  EXPECT_NE(p, "bare-name");
  EXPECT_EQ(p.substr(p.size() - 4), ".exe") << p;
  EXPECT_TRUE(stdfs::exists(stdfs::u8path(p))) << p;
}

TEST(HousekeepingWin32, LiveHeapFollowsAllocations) {
  const uint64_t before = LiveHeapBytes();
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < 1024; ++i) {
    blocks.emplace_back(new char[64 * 1024]);
    blocks.back()[0] = 1;
  }
  const uint64_t during = LiveHeapBytes();
  blocks.clear();
  const uint64_t after = LiveHeapBytes();
  EXPECT_GE(during, before + 60ull * 1024 * 1024) << before << " " << during;
  EXPECT_LT(after, during - 60ull * 1024 * 1024) << during << " " << after;
}

// The count stays whole while other threads allocate and free: a walk that
// stops at an entry another thread freed would miss most of the kept blocks.
TEST(HousekeepingWin32, LiveHeapCountsEverythingWhileOtherThreadsChurn) {
  std::vector<std::unique_ptr<char[]>> kept;
  for (int i = 0; i < 1024; ++i) {
    kept.emplace_back(new char[64 * 1024]);
    kept.back()[0] = 1;
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 3; ++t) {
    churn.emplace_back([&stop, t] {
      std::vector<std::unique_ptr<char[]>> mine(64);
      for (size_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        mine[(i * 7 + t) % mine.size()].reset(new char[16 + (i % 200) * 24]);
      }
    });
  }
  uint64_t lowest = UINT64_MAX;
  for (int i = 0; i < 200; ++i) lowest = std::min(lowest, LiveHeapBytes());
  stop = true;
  for (std::thread& t : churn) t.join();
  EXPECT_GE(lowest, 64ull * 1024 * 1024) << lowest;
  EXPECT_TRUE(CountHeaps().complete);
}

}  // namespace
}  // namespace ridover::operation
