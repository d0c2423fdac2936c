/*
 * Runs a service handler under systemd. The handler's status changes become notify datagrams, and
 * a stop control becomes a SERVICE_CONTROL_STOP request. Run starts a reporter task and a controls
 * task, then runs the handler on its own task until it returns. After that it lets pending reports
 * drain, stops both tasks and sends one final stopped datagram. The mutex-guarded `current` status
 * is shared, so each stop request carries the status last reported.
 */
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/format.hpp"
#include "standalone/filesd/operation/dispatcher_posix.hpp"

namespace ridover::operation {
namespace {

// Each call opens its own datagram socket, sends one message and closes it again.
Error SendNotify(const std::string& socketPath, const std::string& text) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, so the zero-filled address always keeps a trailing
  // zero byte.
  if (socketPath.size() >= sizeof addr.sun_path) return Error::New("NOTIFY_SOCKET path too long");
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  // A leading "@" names a socket in the abstract namespace.
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  // The length covers only the path's bytes; for an abstract name, any trailing zeros would
  // otherwise become part of the name.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return NewError("socket: %v", std::strerror(errno));
  Error err;
  // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE in the process.
  if (::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len) < 0)
    err = NewError("notify: %v", std::strerror(errno));
  ::close(fd);
  return err;
}

}  // namespace

NotifyDispatcher::NotifyDispatcher(std::string notifySocket, int stopFd)
    : socket_(std::move(notifySocket)), stopFd_(stopFd) {}

// For example, a stop-pending report with a 6000 ms wait hint gives
// "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=6000000".
std::string NotifyDispatcher::NotifyText(const Status& s) {
  std::string text;
  switch (s.State) {
    case SERVICE_START_PENDING: text = "STATUS=Starting"; break;
    case SERVICE_RUNNING: text = "READY=1\nSTATUS=Running"; break;
    case SERVICE_STOP_PENDING: text = "STOPPING=1\nSTATUS=Stopping"; break;
    case SERVICE_STOPPED: text = "STATUS=Stopped"; break;
    default: text = Format("STATUS=State %d", s.State); break;
  }
  // The wait hint in milliseconds is multiplied by 1000 to give microseconds; the stopped report
  // never asks for more time.
  if (s.WaitHint > 0 && s.State != SERVICE_STOPPED)
    text += Format("\nEXTEND_TIMEOUT_USEC=%d", static_cast<uint64_t>(s.WaitHint) * 1000);
  return text;
}

Error NotifyDispatcher::Run(const std::string& name, myservice& handler) {
  // Run fails here, before it blocks any signal or starts any task.
  if (socket_.empty())
    return Error::New("The service process could not connect to the service manager (NOTIFY_SOCKET is not set)");

  int stopFd = stopFd_;
  int signalFd = -1;
  // Only without an injected stop descriptor does the dispatcher take SIGTERM itself.
  if (stopFd < 0) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    // Blocked before any task starts, so every task inherits the mask and the
    // signal is only ever taken from the signalfd.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signalFd = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (signalFd < 0) return NewError("signalfd: %v", std::strerror(errno));
    stopFd = signalFd;
  }

  // Requests hold one entry and status changes up to 16.
  Channel<ChangeRequest> requests(1);
  Channel<Status> changes(16);
  std::mutex statusMu;
  Status current;

  Task reporter("service status", [&](std::stop_token st) {
    // The loop ends when Pop yields no value, as it does once the stop below is requested.
    while (auto s = changes.Pop(st)) {
      {
        std::lock_guard lock(statusMu);
        current = *s;
      }
      (void)SendNotify(socket_, NotifyText(*s));
    }
  });
  Task controls("service controls", [&](std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{stopFd, POLLIN, 0};
      // The 200 ms timeout lets the loop see a stop request even when nothing arrives.
      int n = ::poll(&p, 1, 200);
      if (n <= 0) continue;
      if (signalFd >= 0) {
        signalfd_siginfo info{};
        // A short read is not treated as a stop control.
        if (::read(signalFd, &info, sizeof info) != sizeof info) continue;
      } else {
        char buf[64];
        // Reads up to 64 bytes, so several bytes written together count as one control.
        if (::read(stopFd, buf, sizeof buf) <= 0) {
          // The other end went away; nothing more will arrive.
          return;
        }
      }
      ChangeRequest req;
      req.Cmd = SERVICE_CONTROL_STOP;
      {
        std::lock_guard lock(statusMu);
        req.CurrentStatus = current;
      }
      // The push gives up once a stop is requested, so the controls task can always be joined.
      if (!requests.Push(req, st)) return;
    }
  });

  uint32_t exitCode = 0;
  Task handlerTask("service handler", [&](std::stop_token) {
    exitCode = handler.Execute({name}, requests, changes).second;
  });
  // Run blocks here until the handler's Execute returns.
  handlerTask.Join();

  // Let the reporter drain what the handler queued before the final report.
  while (changes.Size() > 0) RealClock().Sleep(std::chrono::milliseconds(5));
  reporter.RequestStop();
  reporter.Join();
  controls.RequestStop();
  controls.Join();
  // Both tasks are joined first, so this is the last datagram sent.
  std::string last = NotifyText(Status{SERVICE_STOPPED, 0, 0, 0});
  // A nonzero handler exit code travels only in EXIT_STATUS; Run itself still returns no error.
  if (exitCode != 0) last += Format("\nEXIT_STATUS=%d", exitCode);
  (void)SendNotify(socket_, last);
  if (signalFd >= 0) ::close(signalFd);
  return {};
}

std::unique_ptr<ServiceDispatcher> PlatformDispatcher() {
  const char* s = std::getenv("NOTIFY_SOCKET");
  // When NOTIFY_SOCKET is unset, the empty string makes Run fail at once.
  return std::make_unique<NotifyDispatcher>(s ? s : "");
}

}  // namespace ridover::operation
