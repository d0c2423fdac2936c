// The ridover executable: "start" or no argument runs the service, "debug" the
// console daemon, anything else asks a running agent to stop.
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fatal.hpp"
#include "base/task.hpp"
#include "base/wow64.hpp"
#include "conf/agent_context.hpp"
#include "conf/config.hpp"
#include "deamons/vadadodi/control_server.hpp"
#include "deamons/vadadodi/tunnel_start.hpp"
#include "log/bundle.hpp"
#include "log/log.hpp"
#include "protocol/trust_roots.hpp"
#include "standalone/filesd/operation/agent_settings.hpp"
#include "standalone/filesd/operation/daemon.hpp"
#include "standalone/filesd/operation/entry.hpp"
#include "standalone/filesd/operation/housekeeping.hpp"
#include "utils/filesutils/webapi.hpp"
#include "utils/fs/fs.hpp"
#include "utils/updater/updater.hpp"

namespace {

// Tests that run whole agents side by side move the control API and the
// companion off their fixed ports; an installation never sets these.
int portFromEnvironment(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const long port = std::strtol(v, &end, 10);
  return *end == '\0' && port > 0 && port < 65536 ? static_cast<int>(port) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ridover::operation;
  // Before anything reads a key or a certificate.
  ridover::protocol::InitOpenSSL();
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string basename = ExecutablePath(argc > 0 ? argv[0] : "ridover");
  ridover::filesutils::InstallSupportSender();
  DaemonTasks tasks;
  tasks.loadSettings = [] {
    if (ridover::Error err = LoadAgentSettings(kAgentSettingsFile))
      ridover::log::Errorf("Could not read agent settings %v", err);
    // Keys and state an older version wrote may still be readable by every
    // user of the machine, as the installation folder passed it on.
    const std::string settings = ridover::conf::Agent().baseConfigPath.Get();
    if (ridover::fs::Lstat(settings)) {
      if (ridover::Error err = ridover::fs::MakeTreePrivate(settings))
        ridover::log::Errorf("Could not make the settings folder private: %v", err);
    }
  };
  // The tasks below run for the life of the process.
  tasks.startUpdater = [] {
    ridover::Task("updater", [](std::stop_token st) {
      updaterFn(ridover::RealClock(), st, ridover::updater::RunUpdater);
    }).Detach();
  };
  tasks.enableBackupPrivilege = EnableBackupPrivilege;
  tasks.underWow64 = [] { return ridover::UnderWow64(); };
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
  const int controlPort = portFromEnvironment("RIDOVER_TEST_CONTROL_PORT", ridover::vadadodi::kControlPort);
  const int companionPort = portFromEnvironment("RIDOVER_TEST_COMPANION_PORT", ridover::vadadodi::kCompanionPort);
  tasks.startControlServer = [controlPort, companionPort] {
    ridover::vadadodi::ServerOptions options;
    options.port = controlPort;
    options.companionPort = companionPort;
    // The tunnel relays into this very server, wherever a test moved it.
    options.startTunnel = [controlPort] {
      ridover::vadadodi::TunnelOptions tunnel;
      tunnel.tunnel.localPort = [controlPort] { return std::to_string(controlPort); };
      return ridover::vadadodi::StartTunnel(std::move(tunnel));
    };
    // The server and its registry live as long as the process.
    auto* server = new ridover::vadadodi::CRestServer(std::move(options));
    ridover::Task("control server", [server](std::stop_token) { server->Run(); }).Detach();
  };
  Entry entry;
  entry.run = [&](const std::string& exe, bool debug) { Run(exe, debug, tasks); };
  entry.sendStop = [controlPort] { (void)SendStopRequest(static_cast<uint16_t>(controlPort)); };
  // Detached tasks may still be logging or holding locks: the process ends
  // without running static destructors under them.
  ridover::ExitProcess(Main(args, basename, entry));
}
