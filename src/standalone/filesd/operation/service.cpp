/*
 * Service handler logic shared by all platforms. Execute reports start-pending and running at
 * once, stores the dispatcher's two channels and opens the event source. It then starts a
 * forwarding task that copies each control request into the body's request channel, and runs the
 * daemon body on the calling thread. The body pops requests and hands them back to
 * handleOperation. That method answers stop or shutdown with stop-pending and a true flag,
 * interrogate with the current status reported twice, and anything else with nothing. startService
 * hands a handler to the platform dispatcher and logs the outcome.
 */
#include "standalone/filesd/operation/service.hpp"

#include "base/format.hpp"
#include "log/log.hpp"

namespace ridover::operation {

std::string FormatValue(const Status& s) {
  return Format("{%d %d %d %d}", s.State, s.Accepts, s.CheckPoint, s.WaitHint);
}

// The event source opener defaults to the platform's OpenEventSource; tests replace it to show a
// failure.
myservice::myservice(DaemonBody body, Clock& clock) : openEventLog(OpenEventSource), fn(std::move(body)), clock_(clock) {}

std::pair<bool, uint32_t> myservice::Execute(const std::vector<std::string>&, Channel<ChangeRequest>& req,
                                             Channel<Status>& ch) {
  // Both reports go out before the event source is opened, so a failure below still leaves two
  // statuses on the channel.
  ch.Push(Status{SERVICE_START_PENDING, 0, 0, 0});
  ch.Push(Status{SERVICE_RUNNING, kAcceptedControls, 0, 0});
  // Stored for handleOperation and the forwarding task; the channels they point to belong to the
  // caller of this call.
  changes = &ch;
  r = &req;
  if (openEventLog) {
    // Returns the false flag with exit code 1, and the daemon body never runs.
    if (Error err = openEventLog()) return {false, 1};
  }
  log = true;
  // The forwarder reads the dispatcher's channel through the stored pointer and pushes into the
  // same channel that readingChannel returns to the body.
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
  // Anything other than a non-null shared ChangeRequest, or a call before Execute stored the
  // status channel, is handled like an unknown control.
  if (req == nullptr || *req == nullptr || changes == nullptr) return {"default", false};
  switch ((*req)->Cmd) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      log::Technical("Service stop requested");
      // A wait hint of 6000 ms; the true flag tells the body to leave its request loop.
      changes->Push(Status{SERVICE_STOP_PENDING, kAcceptedControls, 0, 6000});
      return {"shutdown", true};
    case SERVICE_CONTROL_INTERROGATE:
      // The status is reported before and after a 100 ms pause on the handler's clock.
      changes->Push((*req)->CurrentStatus);
      clock_.Sleep(std::chrono::milliseconds(100));
      changes->Push((*req)->CurrentStatus);
      return {"interrogate", false};
    default:
      return {"default", false};
  }
}

void wrap(RequestChannel& dst, Channel<ChangeRequest>& src, std::stop_token stop) {
  // Ends when the source yields nothing for the stop token or the destination refuses the push.
  // Each request travels as a fresh shared copy held in the any.
  while (auto req = src.Pop(stop)) {
    auto copy = std::make_shared<ChangeRequest>(*req);
    if (!dst.Push(Request(std::move(copy)), stop)) return;
  }
}

Error startService(const DaemonBody& body, ServiceDispatcher& dispatcher) {
  // Built with the default real clock; the body is copied into the handler.
  myservice service(body);
  if (Error err = dispatcher.Run(kServiceName, service)) {
    log::Technical("Error running service %v", err);
    return err;
  }
  log::Technical("Service finished properly");
  return {};
}

}  // namespace ridover::operation
