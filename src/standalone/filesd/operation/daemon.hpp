#pragma once
// The daemon body that both running modes share: move to the executable's
// folder, open the log, start the agent's parts, then serve control requests
// until one says stop.
#include <functional>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "standalone/filesd/operation/service.hpp"

namespace ridover::operation {

// What the daemon body starts beside its request loop. A hook that is not set
// is skipped: the component does not exist in this build.
struct DaemonTasks {
  // Reads the installation's settings, once the executable's folder is the
  // working directory and the log is open.
  std::function<void()> loadSettings;
  std::function<void()> startUpdater;
  std::function<void()> startControlServer;
  std::function<void()> startWatchdog;
  // Puts the backup privilege in force, right after the log opens; only in
  // service mode (a console run keeps the rights of whoever started it).
  std::function<Error()> enableBackupPrivilege;
  // Whether this is a 32-bit agent on 64-bit Windows; asked once, right after
  // the log opens, so that the log says what does not work there.
  std::function<bool()> underWow64;
};

// The daemon body around the executable path `basename`.
DaemonBody MakeDaemonBody(std::string basename, DaemonTasks tasks, Clock& clock = RealClock());

// Runs the daemon body: directly in console mode (`debug`), otherwise under
// the platform's service dispatcher.
void Run(const std::string& basename, bool debug, const DaemonTasks& tasks);

}  // namespace ridover::operation
