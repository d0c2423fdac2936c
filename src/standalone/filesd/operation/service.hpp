#pragma once
// The service handler: what the service manager sees of the agent (status
// reports, stop and interrogate controls) and the queue through which control
// requests reach the daemon body. The daemon body is in daemon.hpp, the
// process entry in entry.hpp.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/task.hpp"

namespace ridover::operation {

// Service states, accepted controls and control codes, with the values the
// service control manager uses.
inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;
inline constexpr uint32_t SERVICE_ACCEPT_STOP = 0x1;
inline constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;
inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr uint32_t kAcceptedControls = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;

inline constexpr char kServiceName[] = "Ridover";

// One status report: state, accepted controls, check point, wait hint (ms).
struct Status {
  uint32_t State = 0;
  uint32_t Accepts = 0;
  uint32_t CheckPoint = 0;
  uint32_t WaitHint = 0;
  friend bool operator==(const Status&, const Status&) = default;
};
std::string FormatValue(const Status& s);

// A control request: the code and the status as last reported.
struct ChangeRequest {
  uint32_t Cmd = 0;
  Status CurrentStatus;
};

// Requests handed to the daemon body are "any value"; the service mode puts
// shared copies of ChangeRequest there.
using Request = std::any;
using RequestChannel = Channel<Request>;

class ServiceWithChannel {
 public:
  virtual ~ServiceWithChannel() = default;
  virtual std::pair<std::string, bool> handleOperation(const Request& op) = 0;
  virtual RequestChannel& readingChannel() = 0;
};

// Console mode: nothing ever arrives on `ch`, so the daemon body waits for ever
// in its request loop and the process ends through the stop route or a kill.
class DebugDaemon final : public ServiceWithChannel {
 public:
  DebugDaemon() : ch(1) {}
  std::pair<std::string, bool> handleOperation(const Request&) override { return {"", false}; }
  RequestChannel& readingChannel() override { return ch; }
  RequestChannel ch;
};

using DaemonBody = std::function<void(ServiceWithChannel&)>;

// The service handler that the platform's dispatcher drives.
class myservice final : public ServiceWithChannel {
 public:
  myservice(DaemonBody body, Clock& clock = RealClock());

  // Runs the service: reports start-pending then running, opens the event
  // source, forwards requests and runs the daemon body until it returns.
  // Returns (service-specific flag, exit code).
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, Channel<ChangeRequest>& r,
                                    Channel<Status>& changes);

  std::pair<std::string, bool> handleOperation(const Request& op) override;
  RequestChannel& readingChannel() override { return wrapper.wrapped_channel; }

  // Opening the event source; replaceable so a failure can be shown.
  std::function<Error()> openEventLog;

 private:
  struct Wrapper {
    RequestChannel wrapped_channel{1};
  } wrapper;
  DaemonBody fn;
  Channel<Status>* changes = nullptr;
  Channel<ChangeRequest>* r = nullptr;
  bool log = false;  // the event source, open once Execute got that far
  Clock& clock_;
  Task wrapTask_;
};

// Forwards every request from `src` to `dst`, one copy at a time, until stopped.
void wrap(RequestChannel& dst, Channel<ChangeRequest>& src, std::stop_token stop);

// The platform's service dispatcher: runs `handler` as the service `name` and
// returns once the service has stopped, or fails at once when the process was
// not started by a service manager.
class ServiceDispatcher {
 public:
  virtual ~ServiceDispatcher() = default;
  virtual Error Run(const std::string& name, myservice& handler) = 0;
};
// The dispatcher of this platform (systemd's notify protocol on Linux).
std::unique_ptr<ServiceDispatcher> PlatformDispatcher();

Error startService(const DaemonBody& body, ServiceDispatcher& dispatcher);

// Opens the event source "Ridover" for the service's life; nothing is written
// to it (the syslog identity on this platform).
Error OpenEventSource();

// Puts the backup privilege of the process's token in force, so that reads
// with backup semantics pass access lists that leave the system account out.
// The restore privilege is never asked for. Nothing to do on this platform.
Error EnableBackupPrivilege();

}  // namespace ridover::operation
