#include <syslog.h>

#include "standalone/filesd/operation/service.hpp"

namespace ridover::operation {

Error OpenEventSource() {
  ::openlog(kServiceName, LOG_PID, LOG_DAEMON);
  return {};
}

}  // namespace ridover::operation
