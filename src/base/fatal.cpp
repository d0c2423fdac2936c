#include "base/fatal.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace ridover {
namespace {
thread_local int scopeDepth = 0;
std::atomic<FatalLogger> fatalLogger{nullptr};
}  // namespace

FatalScope::FatalScope() { ++scopeDepth; }
FatalScope::~FatalScope() { --scopeDepth; }
bool FatalScope::Active() { return scopeDepth > 0; }

void SetFatalLogger(FatalLogger logger) { fatalLogger = logger; }

void Fatal(const std::string& message) {
  if (auto logger = fatalLogger.load()) {
    logger(message);
  } else {
    std::fprintf(stderr, "%s\n", message.c_str());
  }
  if (FatalScope::Active()) throw FatalAbort{message};
  std::exit(1);
}

}  // namespace ridover
