#pragma once
// The Linux service dispatcher: the service manager is systemd and speaks the
// notify protocol. Status reports become datagrams on NOTIFY_SOCKET
// (start-pending: STATUS=, running: READY=1, stop-pending: STOPPING=1 with
// EXTEND_TIMEOUT_USEC from the wait hint); SIGTERM is the stop control.
#include <string>

#include "standalone/filesd/operation/service.hpp"

namespace ridover::operation {

class NotifyDispatcher final : public ServiceDispatcher {
 public:
  // `notifySocket`: the NOTIFY_SOCKET value ("" = not under a service
  // manager). `stopFd`: readable when a stop control arrived; -1 makes the
  // dispatcher take SIGTERM itself through a signalfd.
  NotifyDispatcher(std::string notifySocket, int stopFd = -1);
  Error Run(const std::string& name, myservice& handler) override;

  // The datagram sent for one status report.
  static std::string NotifyText(const Status& s);

 private:
  std::string socket_;
  int stopFd_;
};

}  // namespace ridover::operation
