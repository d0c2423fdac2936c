// Runs the built executable from a folder of its own, as an installation would.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "protocol/testing.hpp"

namespace {

namespace fs = std::filesystem;

struct Install {
  fs::path dir, exe, elsewhere;
  // Each installation's agent keeps off the fixed ports, so that agents of
  // tests running at the same time never answer (or stop) each other.
  int controlPort = ridover::protocol::testing::UnusedLoopbackPort();
  int companionPort = ridover::protocol::testing::UnusedLoopbackPort();
  Install() {
    char tmpl[] = "/tmp/ridover-exe-XXXXXX";
    dir = ::mkdtemp(tmpl);
    exe = dir / "ridover";
    fs::copy_file(RIDOVER_BINARY, exe);
    elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
  }
  ~Install() { fs::remove_all(dir); }
};

// Starts the executable with `arg` in `cwd`; its standard output goes to `out`.
pid_t Spawn(const Install& in, const char* arg, const fs::path& out, const char* notifySocket = nullptr) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::chdir(in.elsewhere.c_str());
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::setenv("RIDOVER_TEST_CONTROL_PORT", std::to_string(in.controlPort).c_str(), 1);
    ::setenv("RIDOVER_TEST_COMPANION_PORT", std::to_string(in.companionPort).c_str(), 1);
    if (notifySocket) ::setenv("NOTIFY_SOCKET", notifySocket, 1);
    else ::unsetenv("NOTIFY_SOCKET");
    // Started through the search path, so argument zero is a bare name.
    ::setenv("PATH", in.dir.c_str(), 1);
    if (arg) ::execlp("ridover", "ridover", arg, nullptr);
    else ::execlp("ridover", "ridover", nullptr);
    ::_exit(127);
  }
  return pid;
}

std::string Read(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Waits, bounded, for a condition about a process we started.
template <class F>
bool Eventually(F f, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

int WaitExit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Executable, StopOnlyRunsEndCleanly) {
  for (const char* arg : {"stop", "Debug"}) {
    Install in;
    const fs::path out = in.dir / "out";
    EXPECT_EQ(WaitExit(Spawn(in, arg, out)), 0) << arg;
    const std::string text = Read(out);
    EXPECT_TRUE(std::regex_search(text, std::regex("^3;\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d;"
                                                   "standalone/filesd/operation/entry\\.cpp;\\d+;Shutting down\n")))
        << text;
    EXPECT_FALSE(fs::exists(in.dir / "ridover.log"));  // a stop-only run never opens the log
  }
}

// A second process stops a running console agent through its control API,
// and the companion program hears "QUIT\n".
TEST(Executable, StopFromASecondProcessEndsTheConsoleAgent) {
  Install in;
  int companion = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(in.companionPort);
  ASSERT_EQ(::bind(companion, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(companion, 4), 0);
  pid_t agent = Spawn(in, "debug", in.dir / "out");
  // The control server starts 10 s after the daemon body.
  ASSERT_TRUE(Eventually([&] { return Read(in.dir / "ridover.log").find("Starting CREST Server") != std::string::npos; }));
  // The control server starts the back tunnel, which waits for a logged-in user.
  EXPECT_TRUE(Eventually([&] {
    return Read(in.dir / "ridover.log").find(";Could not read cert file: nobody is logged in\n") != std::string::npos;
  }));
  ASSERT_TRUE(Eventually([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in c = a;
    c.sin_port = htons(in.controlPort);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&c), sizeof c) == 0;
    ::close(fd);
    return up;
  }));
  pid_t stopper = Spawn(in, "stop", in.dir / "stop-out");
  EXPECT_EQ(WaitExit(stopper), 0);
  timeval tv{10, 0};
  ::setsockopt(companion, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int conn = ::accept(companion, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[16] = {};
  EXPECT_EQ(std::string(buf, std::max<ssize_t>(0, ::recv(conn, buf, sizeof buf, 0))), "QUIT\n");
  EXPECT_EQ(WaitExit(agent), 0);
  ::close(conn);
  ::close(companion);
}

TEST(Executable, ConsoleModeMovesToItsFolderAndLogsThere) {
  Install in;
  const fs::path out = in.dir / "out";
  pid_t pid = Spawn(in, "debug", out);
  ASSERT_TRUE(Eventually([&] { return fs::exists(in.dir / "ridover.log"); }));
  ::kill(pid, SIGKILL);
  WaitExit(pid);
  const std::string text = Read(out);
  EXPECT_TRUE(std::regex_search(text, std::regex("^3;[^;]+;standalone/filesd/operation/daemon\\.cpp;\\d+;"
                                                 "Starting daemon\n3;[^;]+;[^;]+;\\d+;Dir = " +
                                                 in.dir.string() + "\n")))
      << text;
  EXPECT_EQ((fs::status(in.dir / "ridover.log").permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Executable, ServiceModeWithoutServiceManagerStops) {
  Install in;
  const fs::path out = in.dir / "out";
  EXPECT_EQ(WaitExit(Spawn(in, "start", out)), 0);
  const std::string log = Read(in.dir / "ridover.log");
  EXPECT_EQ(log.find("Error running service"), std::string::npos);  // not started: no daemon body
  const std::string text = Read(out);
  EXPECT_NE(text.find(";Error running service "), std::string::npos) << text;
  EXPECT_NE(text.find(";Service must have finished\n"), std::string::npos);
  EXPECT_NE(text.find(";Shutting down\n"), std::string::npos);
}

TEST(Executable, ServiceUnderNotifyProtocolStopsOnSigterm) {
  Install in;
  const std::string sockPath = (in.dir / "notify").string();
  int sock = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sockPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{40, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto receive = [&] {
    char buf[512];
    ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  };
  pid_t pid = Spawn(in, nullptr, in.dir / "out", sockPath.c_str());
  EXPECT_EQ(receive(), "STATUS=Starting");
  EXPECT_EQ(receive(), "READY=1\nSTATUS=Running");
  ::kill(pid, SIGTERM);
  // The daemon body reads its first request after its 10 s start-up wait.
  EXPECT_EQ(receive(), "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=6000000");
  EXPECT_EQ(receive(), "STATUS=Stopped");
  EXPECT_EQ(WaitExit(pid), 0);
  ::close(sock);
  const std::string log = Read(in.dir / "ridover.log");
  for (const char* line : {";Service stop requested\n", ";Service finished properly\n", ";Service must have finished\n",
                           ";Shutting down\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
}

}  // namespace
