#pragma once
// The single mechanism for failures that end the operation in progress
// ("Unrecoverable %v", "Could not save config file.").
//
// Inside a control-API request (a FatalScope is open on the calling thread)
// Fatal unwinds to the request boundary, which answers 500 with no body and
// lets the agent run on. Anywhere else the message is logged and the process
// ends with exit code 1. FatalAbort is the only exception the code base uses,
// and only the control server's request wrapper catches it.
#include <source_location>
#include <string>

namespace ridover {

struct FatalAbort {
  std::string message;
};

// Marks the calling thread as serving one control-API request while alive.
class FatalScope {
 public:
  FatalScope();
  ~FatalScope();
  FatalScope(const FatalScope&) = delete;
  FatalScope& operator=(const FatalScope&) = delete;
  static bool Active();
};

// Handler the logger installs so that Fatal can log without depending on it.
// `where` is the caller of Fatal, so the line names the place that failed.
using FatalLogger = void (*)(const std::string& message, const std::source_location& where);
void SetFatalLogger(FatalLogger logger);

[[noreturn]] void Fatal(const std::string& message, std::source_location where = std::source_location::current());

// Ends the process with `code` at once. Other tasks may still be running,
// logging or holding locks, so no static destructor and no exit handler runs;
// only the hook below is called first, so that the log holds every line
// written so far.
[[noreturn]] void ExitProcess(int code);

// Called by ExitProcess just before the process ends (the logger installs its
// flush here).
using ExitFlusher = void (*)();
void SetExitFlusher(ExitFlusher flusher);

namespace platform {
// Ends the process now with `code`, running no destructors or exit handlers.
[[noreturn]] void ImmediateExit(int code);
}  // namespace platform

}  // namespace ridover
