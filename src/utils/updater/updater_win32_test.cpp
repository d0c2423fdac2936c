// The update script through cmd.exe (run under Wine here).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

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

TEST_F(UpdaterWin32, TheCommandIsTheBatchFileThroughCmd) {
  EXPECT_EQ(Command(), (std::vector<std::string>{"cmd.exe", "/c", "update_win.bat"}));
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
