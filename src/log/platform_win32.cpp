// Stub until the Windows platform layer lands: the console output, the local
// time and the architecture work; log files, stacks and profiles do not.
#include <cstdio>
#include <ctime>

#include "log/platform.hpp"

namespace ridover::log::platform {
namespace {

class Console final : public Output {
 public:
  void Write(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  void Sync() override {}
};

class Discard final : public Output {
 public:
  void Write(std::string_view) override {}
  void Sync() override {}
};

}  // namespace

std::unique_ptr<Output> StandardOutput() { return std::make_unique<Console>(); }

Result<std::unique_ptr<Output>> OpenAppend(const std::string& filename) {
  return Fail(Error::New("open " + filename + ": not supported on Windows yet"));
}

std::unique_ptr<Output> DescriptorOutput(int) { return std::make_unique<Discard>(); }

std::optional<int64_t> FileSize(const std::string&) { return std::nullopt; }

void RemoveFile(const std::string&) {}

std::tm LocalCalendarTime(std::time_t t) {
  std::tm tm{};
  ::localtime_s(&tm, &t);
  return tm;
}

std::string CurrentBacktrace() { return "(stack traces not supported on Windows yet)\n"; }

std::string HeapProfile() { return "(heap profiles not supported on Windows yet)\n"; }

std::string MachineName() {
#if defined(_WIN64)
  return "x86_64";
#else
  return "x86";
#endif
}

}  // namespace ridover::log::platform
