#include <syslog.h>

#include "standalone/filesd/operation/service.hpp"

namespace ridover::operation {

// The agent runs as the superuser, whose reads no permission refuses.
Error EnableBackupPrivilege() { return {}; }

Error OpenEventSource() {
  ::openlog(kServiceName, LOG_PID, LOG_DAEMON);
  return {};
}

}  // namespace ridover::operation
