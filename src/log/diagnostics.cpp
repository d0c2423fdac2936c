/*
 * Logs a dump of the running tasks with the current backtrace, and the heap profile, each at debug
 * level after a line giving its size.
 */
#include "log/diagnostics.hpp"

#include <string>

#include "base/task.hpp"
#include "log/log.hpp"
#include "log/platform.hpp"

namespace ridover::log {

void StackTrace() {
  std::string dump;
  for (const TaskInfo& t : RunningTasks()) dump += Format("task %d [%s]: %s\n", t.id, t.name, t.state);
  dump += "current task backtrace:\n";
  dump += platform::CurrentBacktrace();
  // The dump is cut to kStackBufferSize bytes, and the size logged is the size after the cut.
  if (dump.size() > kStackBufferSize) dump.resize(kStackBufferSize);
  Debug("Obtained a stacktrace of size %d", dump.size());
  Debug("Stack trace:\n%s", Verbatim{dump});
}

void MemTrace() {
  const std::string text = platform::HeapProfile();
  Debug("Obtained a memtrace of size %d", text.size());
  Debug("Mem trace:\n%s", Verbatim{text});
}

}  // namespace ridover::log
