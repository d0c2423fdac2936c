// The ridover executable: "start" or no argument runs the service, "debug" the
// console daemon, anything else asks a running agent to stop.
#include <string>
#include <vector>

#include "base/fatal.hpp"
#include "base/task.hpp"
#include "conf/agent_context.hpp"
#include "conf/config.hpp"
#include "log/bundle.hpp"
#include "log/log.hpp"
#include "standalone/filesd/operation/agent_settings.hpp"
#include "standalone/filesd/operation/daemon.hpp"
#include "standalone/filesd/operation/entry.hpp"
#include "standalone/filesd/operation/housekeeping.hpp"
#include "utils/filesutils/webapi.hpp"
#include "utils/updater/updater.hpp"

int main(int argc, char** argv) {
  using namespace ridover::operation;
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string basename = ExecutablePath(argc > 0 ? argv[0] : "ridover");
  ridover::filesutils::InstallSupportSender();
  DaemonTasks tasks;
  tasks.loadSettings = [] {
    if (ridover::Error err = LoadAgentSettings(kAgentSettingsFile))
      ridover::log::Errorf("Could not read agent settings %v", err);
  };
  // The tasks below run for the life of the process.
  tasks.startUpdater = [] {
    ridover::Task("updater", [](std::stop_token st) {
      updaterFn(ridover::RealClock(), st, ridover::updater::RunUpdater);
    }).Detach();
  };
  tasks.startWatchdog = [] {
    WatchdogDeps deps;
    deps.readUserName = ReadSettingsUserName;
    deps.heapBytes = LiveHeapBytes;
    deps.managementHost = ridover::conf::Agent().managementHost.Get();
    deps.sendBundle = [](const std::string& user, const std::string& host) {
      ridover::conf::Config record;
      record.RestApiAddr = host;
      (void)ridover::log::SendLogsLabel(user, record, "[MEMORY]");
    };
    ridover::Task("watchdog", [deps](std::stop_token st) {
      monitorResources(ridover::RealClock(), st, deps);
    }).Detach();
  };
  Entry entry;
  entry.run = [&](const std::string& exe, bool debug) { Run(exe, debug, tasks); };
  entry.sendStop = [] { (void)SendStopRequest(); };
  // Detached tasks may still be logging or holding locks: the process ends
  // without running static destructors under them.
  ridover::ExitProcess(Main(args, basename, entry));
}
