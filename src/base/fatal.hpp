#pragma once
// The single mechanism for failures that end the operation in progress
// ("Unrecoverable %v", "Could not save config file.").
//
// Inside a control-API request (a FatalScope is open on the calling thread)
// Fatal unwinds to the request boundary, which answers 500 with no body and
// lets the agent run on. Anywhere else the message is logged and the process
// ends with exit code 1. FatalAbort is the only exception the code base uses,
// and only the control server's request wrapper catches it.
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
using FatalLogger = void (*)(const std::string& message);
void SetFatalLogger(FatalLogger logger);

[[noreturn]] void Fatal(const std::string& message);

}  // namespace ridover
