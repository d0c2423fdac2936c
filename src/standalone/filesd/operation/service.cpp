#include "standalone/filesd/operation/service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/format.hpp"
#include "log/log.hpp"

namespace ridover::operation {

std::string FormatValue(const Status& s) {
  return Format("{%d %d %d %d}", s.State, s.Accepts, s.CheckPoint, s.WaitHint);
}

namespace {
// The event source is opened for the service's life and never written to; on
// Linux it is the syslog identity.
Error OpenSyslog() {
  ::openlog(kServiceName, LOG_PID, LOG_DAEMON);
  return {};
}
}  // namespace

myservice::myservice(DaemonBody body, Clock& clock) : openEventLog(OpenSyslog), fn(std::move(body)), clock_(clock) {}

std::pair<bool, uint32_t> myservice::Execute(const std::vector<std::string>&, Channel<ChangeRequest>& req,
                                             Channel<Status>& ch) {
  ch.Push(Status{SERVICE_START_PENDING, 0, 0, 0});
  ch.Push(Status{SERVICE_RUNNING, kAcceptedControls, 0, 0});
  changes = &ch;
  r = &req;
  if (openEventLog) {
    if (Error err = openEventLog()) return {false, 1};
  }
  log = true;
  wrapTask_ = Task("wrap", [this](std::stop_token st) { wrap(wrapper.wrapped_channel, *r, st); });
  fn(*this);
  // The dispatcher's queues end with this call, so the forwarder must not
  // outlive it.
  wrapTask_.RequestStop();
  wrapTask_.Join();
  return {true, 0};
}

std::pair<std::string, bool> myservice::handleOperation(const Request& op) {
  const auto* req = std::any_cast<std::shared_ptr<ChangeRequest>>(&op);
  if (req == nullptr || *req == nullptr || changes == nullptr) return {"default", false};
  switch ((*req)->Cmd) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      log::Technical("Service stop requested");
      changes->Push(Status{SERVICE_STOP_PENDING, kAcceptedControls, 0, 6000});
      return {"shutdown", true};
    case SERVICE_CONTROL_INTERROGATE:
      changes->Push((*req)->CurrentStatus);
      clock_.Sleep(std::chrono::milliseconds(100));
      changes->Push((*req)->CurrentStatus);
      return {"interrogate", false};
    default:
      return {"default", false};
  }
}

void wrap(RequestChannel& dst, Channel<ChangeRequest>& src, std::stop_token stop) {
  while (auto req = src.Pop(stop)) {
    auto copy = std::make_shared<ChangeRequest>(*req);
    if (!dst.Push(Request(std::move(copy)), stop)) return;
  }
}

DaemonBody MakeDaemonBody(std::string basename, DaemonTasks tasks, Clock& clock) {
  return [basename = std::move(basename), tasks = std::move(tasks), &clock](ServiceWithChannel& service) {
    namespace fs = std::filesystem;
    log::Technical("Starting daemon");
    std::error_code ec;
    fs::path folder = fs::path(basename).parent_path();
    if (folder.empty()) folder = ".";
    fs::path dir = fs::absolute(folder, ec);
    if (ec) {
      log::Errorf("Could not get absolute filepath %v", ec.message());
      return;
    }
    dir = dir.lexically_normal();
    if (dir.has_filename() == false && dir != dir.root_path()) dir = dir.parent_path();
    log::Technical("Dir = %v", dir.string());
    if (::chdir(dir.c_str()) != 0) {
      log::Errorf("Could not chdir to %s %v", dir.string(), std::strerror(errno));
      return;
    }
    if (Error err = log::OpenFile("ridover.log")) log::Errorf("Error redirecting log %v", err);
    if (tasks.loadSettings) tasks.loadSettings();
    if (tasks.startUpdater) tasks.startUpdater();
    clock.Sleep(std::chrono::seconds(10));
    if (tasks.startControlServer) {
      log::Technical("Starting CREST Server on 127.0.0.1:56001");
      tasks.startControlServer();
    }
    if (tasks.startWatchdog) {
      log::Technical("Monitoring resource usage");
      tasks.startWatchdog();
    }
    while (auto req = service.readingChannel().Pop()) {
      if (service.handleOperation(*req).second) return;
    }
  };
}

Error startService(const DaemonBody& body, ServiceDispatcher& dispatcher) {
  myservice service(body);
  if (Error err = dispatcher.Run(kServiceName, service)) {
    log::Technical("Error running service %v", err);
    return err;
  }
  log::Technical("Service finished properly");
  return {};
}

void Run(const std::string& basename, bool debug, const DaemonTasks& tasks) {
  DaemonBody body = MakeDaemonBody(basename, tasks);
  if (debug) {
    DebugDaemon daemon;
    body(daemon);
    return;
  }
  auto dispatcher = PlatformDispatcher();
  (void)startService(body, *dispatcher);
  log::Technical("Service must have finished");
}

Error SendStopRequest(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return NewError("socket: %v", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Error result;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      result = NewError("connect: %v", std::strerror(errno));
    } else {
      pollfd p{fd, POLLOUT, 0};
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (::poll(&p, 1, 1000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0)
        result = NewError("connect: %v", std::strerror(soerr ? soerr : ETIMEDOUT));
    }
  }
  if (!result) {
    const std::string request = Format(
        "POST /service/stop HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
        "Content-Length: 2\r\nConnection: close\r\n\r\n{}",
        port);
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      result = NewError("send: %v", std::strerror(errno));
    ::shutdown(fd, SHUT_WR);
  }
  ::close(fd);
  return result;
}

Mode ModeOf(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "start") return Mode::kService;
  if (args[0] == "debug") return Mode::kConsole;
  return Mode::kStopOnly;
}

int Main(const std::vector<std::string>& args, const std::string& basename, const Entry& entry) {
  const Mode mode = ModeOf(args);
  if (mode != Mode::kStopOnly) entry.run(basename, mode == Mode::kConsole);
  log::Technical("Shutting down");
  entry.sendStop();
  entry.clock->Sleep(std::chrono::seconds(3));
  return 0;
}

std::string ExecutablePath(const std::string& argv0) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && !p.empty()) return p.string();
  return argv0;
}

}  // namespace ridover::operation
