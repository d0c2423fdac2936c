/*
 * Builds the daemon body that both running modes share and chooses how to run it. The body makes
 * the executable's folder the working directory, opens the log there and runs the set start hooks
 * in a fixed order. It then waits ten seconds, starts the control server and the watchdog, and
 * handles channel requests until one reports it is finished. Run calls the body directly on a
 * DebugDaemon in console mode, or hands it to the platform dispatcher.
 */
#include "standalone/filesd/operation/daemon.hpp"

#include <filesystem>
#include <system_error>

#include "log/log.hpp"

namespace ridover::operation {

DaemonBody MakeDaemonBody(std::string basename, DaemonTasks tasks, Clock& clock) {
  return [basename = std::move(basename), tasks = std::move(tasks), &clock](ServiceWithChannel& service) {
    namespace fs = std::filesystem;
    log::Technical("Starting daemon");
    std::error_code ec;
    // A bare name has no parent path, so the current directory stands in for it; for example
    // "/opt/x/ridover" gives "/opt/x".
    fs::path folder = fs::path(basename).parent_path();
    if (folder.empty()) folder = ".";
    fs::path dir = fs::absolute(folder, ec);
    if (ec) {
      log::Errorf("Could not get absolute filepath %v", ec.message());
      return;
    }
    dir = dir.lexically_normal();
    // lexically_normal keeps a trailing separator, as in "/opt/x/", whose filename is empty.
    // Taking the parent gives "/opt/x" for the logged Dir, and the root is left alone.
    if (dir.has_filename() == false && dir != dir.root_path()) dir = dir.parent_path();
    log::Technical("Dir = %v", dir.string());
    fs::current_path(dir, ec);
    if (ec) {
      log::Errorf("Could not chdir to %s %v", dir.string(), ec.message());
      return;
    }
    // The relative name lands in the executable's folder only because of the chdir above. A
    // failure is logged and the body goes on.
    if (Error err = log::OpenFile("ridover.log")) log::Errorf("Error redirecting log %v", err);
    if (tasks.enableBackupPrivilege) {
      if (Error err = tasks.enableBackupPrivilege())
        log::Errorf("Could not enable the backup privilege, files whose access list leaves out the system account "
                    "cannot be read: %v",
                    err);
    }
    if (tasks.underWow64 && tasks.underWow64())
      log::Warning("This 32-bit agent runs on 64-bit Windows: files that other programs hold open cannot be backed "
                   "up through snapshots here; install the 64-bit agent (the x64 package)");
    if (tasks.loadSettings) tasks.loadSettings();
    if (tasks.startUpdater) tasks.startUpdater();
    // Going through the injected clock lets a test clock take the place of this ten-second wait.
    clock.Sleep(std::chrono::seconds(10));
    if (tasks.startControlServer) {
      log::Technical("Starting CREST Server on 127.0.0.1:56001");
      tasks.startControlServer();
    }
    if (tasks.startWatchdog) {
      log::Technical("Monitoring resource usage");
      tasks.startWatchdog();
    }
    // An empty Pop ends the loop. A handled request whose result has its second member true ends
    // the body.
    while (auto req = service.readingChannel().Pop()) {
      if (service.handleOperation(*req).second) return;
    }
  };
}

void Run(const std::string& basename, bool debug, const DaemonTasks& tasks) {
  if (debug) {
    // This copy keeps the caller's privilege hook intact, and the console run keeps the rights of
    // whoever started it.
    DaemonTasks console = tasks;
    console.enableBackupPrivilege = nullptr;
    DebugDaemon daemon;
    MakeDaemonBody(basename, std::move(console))(daemon);
    return;
  }
  DaemonBody body = MakeDaemonBody(basename, tasks);
  auto dispatcher = PlatformDispatcher();
  (void)startService(body, *dispatcher);
  log::Technical("Service must have finished");
}

}  // namespace ridover::operation
