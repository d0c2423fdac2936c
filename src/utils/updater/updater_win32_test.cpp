// The update script through cmd.exe (run under Wine here).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "utils/updater/updater.hpp"

namespace ridover::updater {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

std::string readAll(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class UpdaterWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() / ("ridover-upd-" + std::to_string(::GetCurrentProcessId()));
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    old_ = stdfs::current_path();
  }
  void TearDown() override {
    stdfs::current_path(old_);
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  stdfs::path dir_, old_;
};

std::string systemFolder() {
  wchar_t buf[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  return stdfs::path(std::wstring(buf, n)).string();
}

// The system folder's interpreter and the working folder's script, both by a
// path: nothing of it is looked up on the search path.
TEST_F(UpdaterWin32, TheCommandIsTheBatchFileThroughTheSystemsCmd) {
  EXPECT_EQ(Command(), (std::vector<std::string>{systemFolder() + "\\cmd.exe", "/c", ".\\update_win.bat"}));
}

// A folder on the search path that holds an update_win.bat, with none in the
// working folder: the planted script must not run as the agent.
TEST_F(UpdaterWin32, AScriptOnTheSearchPathIsNotRun) {
  const stdfs::path planted = dir_ / "on-path";
  const stdfs::path work = dir_ / "work";
  stdfs::create_directories(planted);
  stdfs::create_directories(work);
  std::ofstream(planted / "update_win.bat", std::ios::binary)
      << "@echo off\r\necho planted> \"" << (dir_ / "planted-ran.txt").string() << "\"\r\n";
  wchar_t oldPath[32767];
  const DWORD n = ::GetEnvironmentVariableW(L"PATH", oldPath, 32767);
  const std::wstring path = planted.wstring() + L";" + std::wstring(oldPath, n);
  ::SetEnvironmentVariableW(L"PATH", path.c_str());
  stdfs::current_path(work);
  auto run = std::async(std::launch::async, [] { RunUpdater(); });
  const bool ended = run.wait_for(120s) == std::future_status::ready;
  ::SetEnvironmentVariableW(L"PATH", n > 0 ? std::wstring(oldPath, n).c_str() : nullptr);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(stdfs::exists(dir_ / "planted-ran.txt"));
}

// The helper: signals the event under the handle value it was given, which
// reaches the parent's event only when the handle was inherited (the same
// value in the child may name an object of its own, which the parent never
// sees).
TEST(UpdaterWin32Helper, SignalTheMarker) {
  const char* out = std::getenv("RIDOVER_TEST_MARKER_OUT");
  const char* marker = std::getenv("RIDOVER_TEST_MARKER");
  if (out == nullptr || marker == nullptr) GTEST_SKIP() << "helper process only";
  const auto h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(marker, nullptr, 10)));
  (void)::SetEvent(h);
  std::ofstream(stdfs::path(out), std::ios::binary) << "ran";
}

// An inheritable handle of the agent's (here an event) does not reach the
// child: only its standard handles are handed over.
TEST_F(UpdaterWin32, TheChildGetsNoOtherHandleOfTheAgent) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE marker = ::CreateEventW(&sa, TRUE, FALSE, nullptr);
  ASSERT_NE(marker, nullptr);
  wchar_t self[32768];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, 32768);
  const stdfs::path out = dir_ / "marker.txt";
  ::SetEnvironmentVariableW(L"RIDOVER_TEST_MARKER_OUT", out.wstring().c_str());
  ::SetEnvironmentVariableW(L"RIDOVER_TEST_MARKER",
                            std::to_wstring(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(marker))).c_str());
  RunCommand({stdfs::path(std::wstring(self, n)).string(), "--gtest_filter=UpdaterWin32Helper.SignalTheMarker"});
  ::SetEnvironmentVariableW(L"RIDOVER_TEST_MARKER_OUT", nullptr);
  ::SetEnvironmentVariableW(L"RIDOVER_TEST_MARKER", nullptr);
  EXPECT_EQ(readAll(out), "ran");
  EXPECT_EQ(::WaitForSingleObject(marker, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the child signalled the agent's event";
  ::CloseHandle(marker);
}

// The script reads its input (which must be empty, not the agent's), writes
// where it runs, prints output that must go nowhere, and fails: none of it
// matters, and the call returns once the script has ended.
TEST_F(UpdaterWin32, RunsTheScriptInTheWorkingFolderWithNoInputOrOutputAndWaits) {
  {
    std::ofstream s(dir_ / "update_win.bat", std::ios::binary);
    s << "@echo off\r\n"
         "set line=empty\r\n"
         "set /p line=\r\n"
         "echo input=[%line%] dir=%CD%> ran.txt\r\n"
         "echo noise-on-stdout\r\n"
         "echo noise-on-stderr 1>&2\r\n"
         "exit /b 3\r\n";
  }
  // The agent's own standard handles: a file with a line to read (a script
  // that inherited it as input would read that line) and a file for output
  // (a script that inherited it would write there).
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  const stdfs::path inPath = dir_ / "agent-stdin.txt";
  std::ofstream(inPath, std::ios::binary) << "agent-input\r\n";
  HANDLE agentIn = ::CreateFileW(inPath.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                 OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(agentIn, INVALID_HANDLE_VALUE);
  const stdfs::path outPath = dir_ / "agent-stdout.txt";
  HANDLE agentOut = ::CreateFileW(outPath.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                  CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(agentOut, INVALID_HANDLE_VALUE);
  HANDLE oldIn = ::GetStdHandle(STD_INPUT_HANDLE), oldOut = ::GetStdHandle(STD_OUTPUT_HANDLE),
         oldErr = ::GetStdHandle(STD_ERROR_HANDLE);
  ::SetStdHandle(STD_INPUT_HANDLE, agentIn);
  ::SetStdHandle(STD_OUTPUT_HANDLE, agentOut);
  ::SetStdHandle(STD_ERROR_HANDLE, agentOut);
  stdfs::current_path(dir_);

  // Returns once the script has ended. Bounded generously (a whole cmd.exe
  // under Wine); a script that hangs on what it inherited fails the test
  // rather than blocking it.
  auto done = std::make_shared<std::promise<bool>>();
  std::thread([done, dir = dir_] {
    RunUpdater();
    done->set_value(stdfs::exists(dir / "ran.txt"));
  }).detach();
  auto result = done->get_future();
  const bool ended = result.wait_for(60s) == std::future_status::ready;
  const bool wroteAlready = ended && result.get();
  ::SetStdHandle(STD_INPUT_HANDLE, oldIn);
  ::SetStdHandle(STD_OUTPUT_HANDLE, oldOut);
  ::SetStdHandle(STD_ERROR_HANDLE, oldErr);
  ::CloseHandle(agentIn);
  ::CloseHandle(agentOut);
  ASSERT_TRUE(ended) << "the script did not end: it waits on something the agent passed on";
  EXPECT_TRUE(wroteAlready);

  const std::string ran = readAll(dir_ / "ran.txt");
  EXPECT_NE(ran.find("input=[empty]"), std::string::npos) << ran;
  // cmd.exe reports the folder in its own spelling; the name is what counts.
  EXPECT_NE(ran.find(dir_.filename().string()), std::string::npos) << ran;
  EXPECT_EQ(readAll(outPath), "");
}

TEST_F(UpdaterWin32, AMissingScriptIsNoFailure) {
  stdfs::current_path(dir_);
  auto run = std::async(std::launch::async, [] { RunUpdater(); });
  EXPECT_EQ(run.wait_for(120s), std::future_status::ready);
}

// The helper: writes the arguments it was started with, one a line.
TEST(UpdaterWin32Helper, WriteArguments) {
  const char* out = std::getenv("RIDOVER_TEST_ARGS_OUT");
  if (out == nullptr) GTEST_SKIP() << "helper process only";
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::wofstream f{stdfs::path(out), std::ios::binary};
  for (int i = 1; i < argc; ++i) f << argv[i] << L"\n";
  ::LocalFree(argv);
}

TEST_F(UpdaterWin32, ArgumentsArriveAsTheyWereGiven) {
  wchar_t self[32768];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, 32768);
  const stdfs::path out = dir_ / "args.txt";
  ::SetEnvironmentVariableW(L"RIDOVER_TEST_ARGS_OUT", out.wstring().c_str());
  const std::vector<std::string> args = {"--gtest_filter=UpdaterWin32Helper.WriteArguments", "two words",
                                         "a \"quoted\" one", "trailing\\", "back\\\\slash\" quote", ""};
  std::vector<std::string> argv = {stdfs::path(std::wstring(self, n)).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunCommand(argv);
  ::SetEnvironmentVariableW(L"RIDOVER_TEST_ARGS_OUT", nullptr);
  std::string expect;
  for (const std::string& a : args) expect += a + "\n";
  EXPECT_EQ(readAll(out), expect);
}

}  // namespace
}  // namespace ridover::updater
