/*
 * Sends Fatal's message to the installed logger, or to stderr when none is set. It then throws
 * FatalAbort inside a FatalScope, and otherwise calls ExitProcess, which runs the flush hook and
 * flushes stdio before ending.
 */
#include "base/fatal.hpp"

#include <atomic>
#include <cstdio>

namespace ridover {
namespace {
// Kept per thread, so a scope open on one thread does not change how Fatal behaves on another.
thread_local int scopeDepth = 0;
std::atomic<FatalLogger> fatalLogger{nullptr};
std::atomic<ExitFlusher> exitFlusher{nullptr};
}  // namespace

FatalScope::FatalScope() { ++scopeDepth; }
FatalScope::~FatalScope() { --scopeDepth; }
bool FatalScope::Active() { return scopeDepth > 0; }

void SetFatalLogger(FatalLogger logger) { fatalLogger = logger; }
void SetExitFlusher(ExitFlusher flusher) { exitFlusher = flusher; }

void Fatal(const std::string& message, std::source_location where) {
  if (auto logger = fatalLogger.load()) {
    logger(message, where);
  } else {
    std::fprintf(stderr, "%s\n", message.c_str());
  }
  if (FatalScope::Active()) throw FatalAbort{message};
  ExitProcess(1);
}

void ExitProcess(int code) {
  if (auto flush = exitFlusher.load()) flush();
  std::fflush(nullptr);
  platform::ImmediateExit(code);
}

}  // namespace ridover
