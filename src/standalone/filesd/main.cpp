// The ridover executable: "start" or no argument runs the service, "debug" the
// console daemon, anything else asks a running agent to stop.
#include <string>
#include <vector>

#include "base/task.hpp"
#include "standalone/filesd/operation/housekeeping.hpp"
#include "standalone/filesd/operation/service.hpp"
#include "utils/updater/updater.hpp"

int main(int argc, char** argv) {
  using namespace ridover::operation;
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string basename = ExecutablePath(argc > 0 ? argv[0] : "ridover");
  DaemonTasks tasks;
  // These tasks run for the life of the process.
  tasks.startUpdater = [] {
    ridover::Task("updater", [](std::stop_token st) {
      updaterFn(ridover::RealClock(), st, ridover::updater::RunUpdater);
    }).Detach();
  };
  Entry entry;
  entry.run = [&](const std::string& exe, bool debug) { Run(exe, debug, tasks); };
  entry.sendStop = [] { (void)SendStopRequest(); };
  return Main(args, basename, entry);
}
