/*
 * Picks the run mode from the first argument. Every mode then logs the shutdown, sends a stop
 * request and waits 3 s on the entry's clock before returning 0.
 */
#include "standalone/filesd/operation/entry.hpp"

#include "log/log.hpp"

namespace ridover::operation {

Mode ModeOf(const std::vector<std::string>& args) {
  // For example, no arguments or "start" gives service mode, "debug" gives console mode, and
  // anything else, such as "stop", gives a stop-only run.
  if (args.empty() || args[0] == "start") return Mode::kService;
  if (args[0] == "debug") return Mode::kConsole;
  return Mode::kStopOnly;
}

int Main(const std::vector<std::string>& args, const std::string& basename, const Entry& entry) {
  const Mode mode = ModeOf(args);
  if (mode != Mode::kStopOnly) entry.run(basename, mode == Mode::kConsole);
  log::Technical("Shutting down");
  entry.sendStop();
  entry.clock->Sleep(std::chrono::seconds(3));
  return 0;
}

}  // namespace ridover::operation
