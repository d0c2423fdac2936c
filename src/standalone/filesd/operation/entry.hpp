#pragma once
// The process entry: the first argument picks service mode, console mode or a
// stop-only run, and every run ends with a stop request to the local control
// API.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace ridover::operation {

inline constexpr uint16_t kControlPort = 56001;

// The process entry, with its effects injectable for tests.
struct Entry {
  std::function<void(const std::string& basename, bool debug)> run;
  std::function<void()> sendStop;
  Clock* clock = &RealClock();
};
enum class Mode { kService, kConsole, kStopOnly };
Mode ModeOf(const std::vector<std::string>& args);
// Returns the process's exit code; the caller ends the process with it.
int Main(const std::vector<std::string>& args, const std::string& basename, const Entry& entry);

// Asks the agent listening on 127.0.0.1:`port` to stop; the answer is not read.
// (Written by hand until the control API has a client of its own.)
Error SendStopRequest(uint16_t port = kControlPort);

// The executable's own path as the system knows it, falling back to `argv0`.
std::string ExecutablePath(const std::string& argv0);

}  // namespace ridover::operation
