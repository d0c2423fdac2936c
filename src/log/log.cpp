#include "log/log.hpp"

#include <chrono>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>

#include "base/clock.hpp"
#include "base/fatal.hpp"
#include "base/retry.hpp"
#include "log/platform.hpp"

#ifndef RIDOVER_SOURCE_ROOT
#define RIDOVER_SOURCE_ROOT ""
#endif

namespace ridover::log {
namespace {

constexpr logMode kFixedMode = 0x6F;

struct State {
  std::mutex logMutex;
  logMode mode = kFixedMode;
  // The current destination; none once closed.
  std::unique_ptr<platform::Output> outFile = platform::StandardOutput();
  std::string logFile;
  bool inited = false;
  int continuousWrites = 0;
  // Bytes written since the file was last (re)opened: a few huge lines reach
  // the size limit long before the line count comes round.
  int64_t bytesWritten = 0;
  std::optional<std::deque<std::string>> logCache;
  size_t cacheBytes = 0;
  // Where "Error opening" goes: standard output, or a test's descriptor.
  std::unique_ptr<platform::Output> console = platform::StandardOutput();
  std::vector<void (*)()> resets;
  // The removal of a full log file and the clock its retries wait on.
  std::function<void(const std::string&)> removeFile = platform::RemoveFile;
  Clock* rotationClock = &RealClock();
};

class FunctionOutput final : public platform::Output {
 public:
  explicit FunctionOutput(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}
  void Write(std::string_view text) override { sink_(text); }
  void Sync() override {}

 private:
  std::function<void(std::string_view)> sink_;
};

State& S() {
  static State s;
  return s;
}

// On Windows an antivirus or the search indexer may hold the file for a
// moment after the logger closed it, and its removal is refused meanwhile; a
// few tries spread over a second outlast such a holder. The platform's removal
// gives no reason, so a file still there afterwards counts as held; on POSIX a
// removal fails only for lasting reasons, which costs the waits and nothing
// more. The log lock stays held: lines wait for the rotation instead of going
// to a file about to be removed. A file never removed is appended to, and the
// next reopen tries again.
void RemoveFullFile(State& s, const std::string& filename) {
  static const Error stillThere = Error::New("the log file is still there");
  (void)RetryWhile(
      *s.rotationClock, kHeldFileTries, kHeldFileWait,
      [&] {
        s.removeFile(filename);
        return platform::FileSize(filename) ? stillThere : Error();
      },
      [](const Error&) { return true; });
}

Error OpenFileLocked(State& s, const std::string& filename) {
  if (s.inited) return Error::New("Log already initialized");
  s.inited = true;
  if (filename.ends_with(".log")) {
    if (auto size = platform::FileSize(filename); size && *size > kMaxLogFileSize) RemoveFullFile(s, filename);
  }
  auto out = platform::OpenAppend(filename);
  if (!out) {
    s.console->Write(Format("Error opening: %v", out.error()) + "\n");
    return out.error();
  }
  s.logFile = filename;
  s.outFile = std::move(*out);
  s.continuousWrites = 0;
  s.bytesWritten = 0;
  return {};
}

bool needsEscape(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

std::string LocalTime() {
  const auto now = std::chrono::system_clock::to_time_t(RealClock().Now());
  const std::tm tm = platform::LocalCalendarTime(now);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void LogFatal(const std::string& message, const std::source_location& where) { detail::Write("9", where, message); }

[[maybe_unused]] const bool hooked = (SetFatalLogger(&LogFatal), SetExitFlusher(&Flush), true);

}  // namespace

std::string_view RelativeSource(std::string_view path) {
  static const std::string srcRoot = std::string(RIDOVER_SOURCE_ROOT) + "src/";
  static const std::string root = RIDOVER_SOURCE_ROOT;
  if (!srcRoot.empty() && srcRoot != "src/") {
    if (auto pos = path.rfind(srcRoot); pos != std::string_view::npos) return path.substr(pos + srcRoot.size());
    if (auto pos = path.rfind(root); pos != std::string_view::npos) return path.substr(pos + root.size());
  }
  return path;
}

std::string EscapeControls(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && !needsEscape(static_cast<unsigned char>(text[i]))) ++i;
  if (i == text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!needsEscape(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace detail {

bool Enabled(logMode bit) { return IsSet(bit); }

void EscapeArg(FmtArg& arg) {
  if (arg.kind != FmtArg::Kind::kString && arg.kind != FmtArg::Kind::kText) return;
  const std::string_view view = arg.View();
  bool clean = true;
  for (char c : view) clean = clean && !needsEscape(static_cast<unsigned char>(c));
  if (clean) return;
  arg.text = EscapeControls(view);
  arg.kind = FmtArg::Kind::kText;
}

void Write(std::string_view level, const std::source_location& where, std::string_view message) {
  std::string line = Format("%s;%s;%s;%d;%s\n", level, LocalTime(), RelativeSource(where.file_name()),
                            where.line(), message);
  State& s = S();
  std::lock_guard lock(s.logMutex);
  if (s.logCache) {
    s.cacheBytes += line.size();
    s.logCache->push_back(std::move(line));
    while (s.logCache->size() > kCacheLines || (s.cacheBytes > kCacheBytes && s.logCache->size() > 1)) {
      s.cacheBytes -= s.logCache->front().size();
      s.logCache->pop_front();
    }
  }
  const std::string_view written = s.logCache ? std::string_view(s.logCache->back()) : std::string_view(line);
  if (s.outFile) s.outFile->Write(written);
  s.bytesWritten += static_cast<int64_t>(written.size());
  if (++s.continuousWrites < kReopenEvery && s.bytesWritten < kMaxLogFileSize) return;
  // The count only means something for an open log file; without one it
  // starts over so that it never runs away. When the first open failed there
  // is no name to reopen, and the lines stay on standard output.
  s.continuousWrites = 0;
  s.bytesWritten = 0;
  if (s.inited && !s.logFile.empty()) {
    s.inited = false;
    s.outFile.reset();
    (void)OpenFileLocked(s, s.logFile);
  }
}

void RegisterReset(void (*reset)()) {
  std::lock_guard lock(S().logMutex);
  S().resets.push_back(reset);
}

}  // namespace detail

logMode GetLogMode() {
  std::lock_guard lock(S().logMutex);
  return S().mode;
}

bool IsSet(logMode otherMode) { return (GetLogMode() & otherMode) == otherMode; }

Error OpenFile(const std::string& filename) {
  std::lock_guard lock(S().logMutex);
  return OpenFileLocked(S(), filename);
}

void SetCache(bool setting) {
  std::lock_guard lock(S().logMutex);
  if (setting) {
    if (!S().logCache) {
      S().logCache.emplace();
      S().cacheBytes = 0;
    }
  } else {
    S().logCache.reset();
    S().cacheBytes = 0;
  }
}

std::optional<std::vector<std::string>> GetCache() {
  std::lock_guard lock(S().logMutex);
  if (!S().logCache) return std::nullopt;
  return std::vector<std::string>(S().logCache->begin(), S().logCache->end());
}

void Close() {
  std::lock_guard lock(S().logMutex);
  S().outFile.reset();
}

void Flush() {
  std::lock_guard lock(S().logMutex);
  if (S().outFile) S().outFile->Sync();
}

void ResetForTest() {
  std::vector<void (*)()> resets;
  {
    std::lock_guard lock(S().logMutex);
    State& s = S();
    s.console = platform::StandardOutput();
    s.outFile = platform::StandardOutput();
    s.logFile.clear();
    s.inited = false;
    s.continuousWrites = 0;
    s.bytesWritten = 0;
    s.logCache.reset();
    s.cacheBytes = 0;
    s.removeFile = platform::RemoveFile;
    s.rotationClock = &RealClock();
    resets = s.resets;
  }
  for (auto reset : resets) reset();
}

void SetOutputForTest(int fd) {
  std::lock_guard lock(S().logMutex);
  S().console = platform::DescriptorOutput(fd);
  S().outFile = platform::DescriptorOutput(fd);
}

void SetOutputForTest(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(S().logMutex);
  S().console = std::make_unique<FunctionOutput>(sink);
  S().outFile = std::make_unique<FunctionOutput>(std::move(sink));
}

void SetRotationForTest(Clock& clock, std::function<void(const std::string&)> remove) {
  std::lock_guard lock(S().logMutex);
  S().rotationClock = &clock;
  S().removeFile = std::move(remove);
}

int ContinuousWritesForTest() {
  std::lock_guard lock(S().logMutex);
  return S().continuousWrites;
}

}  // namespace ridover::log
