#include "standalone/filesd/operation/service.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "log/log.hpp"
#include "standalone/filesd/operation/dispatcher.hpp"

namespace ridover::operation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Entry, ArgumentTable) {
  struct Case {
    std::vector<std::string> args;
    Mode want;
  } cases[] = {
      {{}, Mode::kService},
      {{"start"}, Mode::kService},
      {{"start", "extra"}, Mode::kService},
      {{"debug"}, Mode::kConsole},
      {{"debug", "x"}, Mode::kConsole},
      {{"Debug"}, Mode::kStopOnly},
      {{"START"}, Mode::kStopOnly},
      {{"stop"}, Mode::kStopOnly},
      {{""}, Mode::kStopOnly},
      {{"debug "}, Mode::kStopOnly},
  };
  for (const auto& c : cases) EXPECT_EQ(ModeOf(c.args), c.want) << (c.args.empty() ? "<none>" : c.args[0]);
}

TEST(Entry, EveryRunEndsWithStopRequestAndThreeSecondWait) {
  struct Case {
    std::vector<std::string> args;
    std::optional<bool> runDebug;  // nullopt: Run must not be called
  } cases[] = {{{"debug"}, true}, {{}, false}, {{"stop"}, std::nullopt}};
  for (const auto& c : cases) {
    ManualClock clock;
    std::vector<std::string> events;
    Entry entry;
    entry.clock = &clock;
    entry.run = [&](const std::string& exe, bool debug) {
      EXPECT_EQ(exe, "/opt/ridover/ridover");
      events.push_back(debug ? "run debug" : "run service");
    };
    entry.sendStop = [&] { events.push_back("stop"); };
    int code = -1;
    std::jthread main([&] { code = Main(c.args, "/opt/ridover/ridover", entry); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(clock.SleepLog(), std::vector<Duration>{3s});
    clock.Advance(3s);
    main.join();
    EXPECT_EQ(code, 0);
    std::vector<std::string> want;
    if (c.runDebug) want.push_back(*c.runDebug ? "run debug" : "run service");
    want.push_back("stop");
    EXPECT_EQ(events, want);
  }
}

// Plays the dispatcher: feeds control requests and collects status reports.
struct Harness {
  ManualClock clock;
  Channel<ChangeRequest> r{1};
  Channel<Status> changes{16};
  std::vector<Status> Drain() {
    std::vector<Status> out;
    while (auto s = changes.TryPop()) out.push_back(*s);
    return out;
  }
};

TEST(Service, ReportsAndControls) {
  Harness h;
  std::vector<std::pair<std::string, bool>> outcomes;
  myservice svc(
      [&](ServiceWithChannel& s) {
        while (auto req = s.readingChannel().Pop()) {
          outcomes.push_back(s.handleOperation(*req));
          if (outcomes.back().second) return;
        }
      },
      h.clock);
  svc.openEventLog = [] { return Error(); };
  std::pair<bool, uint32_t> result;
  std::jthread handler([&] { result = svc.Execute({"Ridover"}, h.r, h.changes); });

  const Status running{SERVICE_RUNNING, 0x5, 0, 0};
  h.r.Push({SERVICE_CONTROL_PAUSE, running});
  h.r.Push({SERVICE_CONTROL_INTERROGATE, running});
  ASSERT_TRUE(h.clock.WaitForSleepers(1));
  EXPECT_EQ(h.clock.SleepLog(), std::vector<Duration>{100ms});
  h.clock.Advance(100ms);
  h.r.Push({SERVICE_CONTROL_SHUTDOWN, running});
  handler.join();

  EXPECT_EQ(result, (std::pair<bool, uint32_t>{true, 0}));
  EXPECT_EQ(outcomes, (std::vector<std::pair<std::string, bool>>{
                          {"default", false}, {"interrogate", false}, {"shutdown", true}}));
  // Start-pending, running, the interrogate answered twice, stop-pending; the
  // pause produced nothing.
  EXPECT_EQ(h.Drain(), (std::vector<Status>{{SERVICE_START_PENDING, 0, 0, 0},
                                            running,
                                            running,
                                            running,
                                            {SERVICE_STOP_PENDING, 0x5, 0, 6000}}));
}

TEST(Service, EventSourceFailureStopsBeforeTheBody) {
  Harness h;
  bool bodyRan = false;
  myservice svc([&](ServiceWithChannel&) { bodyRan = true; }, h.clock);
  svc.openEventLog = [] { return Error::New("no event source"); };
  EXPECT_EQ(svc.Execute({"Ridover"}, h.r, h.changes), (std::pair<bool, uint32_t>{false, 1}));
  EXPECT_FALSE(bodyRan);
  EXPECT_EQ(h.Drain().size(), 2u);
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/ridover-op-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A service whose first request stops it.
struct StopOnFirst final : ServiceWithChannel {
  RequestChannel ch{1};
  std::pair<std::string, bool> handleOperation(const Request&) override { return {"shutdown", true}; }
  RequestChannel& readingChannel() override { return ch; }
};

TEST(DaemonBody, MovesToExecutableFolderOpensLogAndStartsTasksInOrder) {
  TempDir dir;
  const fs::path oldCwd = fs::current_path();
  log::ResetForTest();
  ManualClock clock;
  std::vector<std::string> started;
  DaemonTasks tasks{[&] { started.push_back("settings"); }, [&] { started.push_back("updater"); },
                    [&] { started.push_back("control server"); }, [&] { started.push_back("watchdog"); }};
  DaemonBody body = MakeDaemonBody((dir.path() / "ridover").string(), tasks, clock);
  StopOnFirst svc;
  std::jthread run([&] { body(svc); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // The control API is not up during the first 10 s.
  EXPECT_EQ(started, (std::vector<std::string>{"settings", "updater"}));
  EXPECT_EQ(clock.SleepLog(), std::vector<Duration>{10s});
  clock.Advance(10s);
  svc.ch.Push(Request(1));
  run.join();
  EXPECT_EQ(started, (std::vector<std::string>{"settings", "updater", "control server", "watchdog"}));
  EXPECT_EQ(fs::current_path(), dir.path());
  std::ifstream in(dir.path() / "ridover.log");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find(";Starting CREST Server on 127.0.0.1:56001\n"), std::string::npos) << text;
  EXPECT_NE(text.find(";Monitoring resource usage\n"), std::string::npos);
  fs::current_path(oldCwd);
  log::ResetForTest();
}

TEST(DaemonBody, MissingFolderEndsBeforeAnythingStarts) {
  log::ResetForTest();
  ManualClock clock;
  bool started = false;
  DaemonTasks tasks{[&] { started = true; }, [&] { started = true; }, {}, {}};
  StopOnFirst svc;
  MakeDaemonBody("/nonexistent-ridover-dir/ridover", tasks, clock)(svc);
  EXPECT_FALSE(started);
  EXPECT_TRUE(clock.SleepLog().empty());
}

TEST(NotifyDispatcher, FailsWithoutServiceManager) {
  myservice svc([](ServiceWithChannel&) {});
  NotifyDispatcher d("");
  Error err = d.Run("Ridover", svc);
  ASSERT_TRUE(err);
  log::ResetForTest();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  log::SetOutputForTest(fds[1]);
  Error started = startService([](ServiceWithChannel&) {}, d);
  EXPECT_EQ(started.Message(), err.Message());
  log::ResetForTest();
  ::close(fds[1]);
  char buf[4096];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  std::string out(buf, n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_NE(out.find(";Error running service " + err.Message() + "\n"), std::string::npos) << out;
}

TEST(NotifyDispatcher, SpeaksNotifyProtocolAndStopsOnStopControl) {
  TempDir dir;
  const std::string sockPath = (dir.path() / "notify").string();
  int sock = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sockPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int stopPipe[2];
  ASSERT_EQ(::pipe(stopPipe), 0);

  auto receive = [&] {
    char buf[512];
    timeval tv{10, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  };

  myservice svc([](ServiceWithChannel& s) {
    while (auto req = s.readingChannel().Pop())
      if (s.handleOperation(*req).second) return;
  });
  svc.openEventLog = [] { return Error(); };
  NotifyDispatcher d(sockPath, stopPipe[0]);
  Error result = Error::New("not run");
  std::jthread run([&] { result = d.Run("Ridover", svc); });
  EXPECT_EQ(receive(), "STATUS=Starting");
  EXPECT_EQ(receive(), "READY=1\nSTATUS=Running");
  ASSERT_EQ(::write(stopPipe[1], "x", 1), 1);  // what SIGTERM does in production
  EXPECT_EQ(receive(), "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=6000000");
  EXPECT_EQ(receive(), "STATUS=Stopped");
  run.join();
  EXPECT_FALSE(result);
  ::close(stopPipe[0]);
  ::close(stopPipe[1]);
  ::close(sock);
}

}  // namespace
}  // namespace ridover::operation
