#pragma once
// The Windows service dispatcher: the agent's process runs as the service
// under the service control manager. Status reports go to the manager through
// SetServiceStatus; its stop, shutdown and interrogate controls (and any other
// it sends) reach the handler's request queue.
#include <cstdint>
#include <string>

#include "standalone/filesd/operation/service.hpp"

namespace ridover::operation {

class ScmDispatcher final : public ServiceDispatcher {
 public:
  // Blocks until the service has stopped; fails at once (error 1063) when the
  // process was not started by the service control manager.
  Error Run(const std::string& name, myservice& handler) override;
};

// The exit codes the manager is told with the final SERVICE_STOPPED report,
// from what the handler returned: a zero exit code is no error, a
// service-specific one is reported as such, any other as a Win32 code.
struct StopCodes {
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  friend bool operator==(const StopCodes&, const StopCodes&) = default;
};
StopCodes StopCodesOf(bool serviceSpecific, uint32_t exitCode);

}  // namespace ridover::operation
