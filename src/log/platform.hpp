#pragma once
// What the logger needs from the operating system, in one small interface so
// that each platform supplies its own file (platform_posix.cpp here).
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ridover::log::platform {

// A destination of log lines. Destroying it closes what it opened.
class Output {
 public:
  virtual ~Output() = default;
  // Writes all of `text` straight to the destination, nothing kept in the
  // process; a write error is ignored.
  virtual void Write(std::string_view text) = 0;
  // Makes what was written durable (a no-op for a console).
  virtual void Sync() = 0;
};

// The process's standard output; not closed when destroyed.
std::unique_ptr<Output> StandardOutput();
// Opens `filename` write-only, appending, creating it readable and writable by
// the owner only.
Result<std::unique_ptr<Output>> OpenAppend(const std::string& filename);
// An already open descriptor, not closed when destroyed. For tests.
std::unique_ptr<Output> DescriptorOutput(int fd);

// The size of `filename` in bytes, or nothing when it cannot be examined.
std::optional<int64_t> FileSize(const std::string& filename);
void RemoveFile(const std::string& filename);

// The calendar time of `t` in the local time zone.
std::tm LocalCalendarTime(std::time_t t);

// The calling task's call stack, one frame a line.
std::string CurrentBacktrace();
// The allocator's heap-allocation profile, as text.
std::string HeapProfile();
// The processor architecture as the system names it.
std::string MachineName();

}  // namespace ridover::log::platform
