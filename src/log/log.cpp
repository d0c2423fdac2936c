#include "log/log.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/fatal.hpp"
#include "base/task.hpp"

#ifndef RIDOVER_SOURCE_ROOT
#define RIDOVER_SOURCE_ROOT ""
#endif

namespace ridover::log {
namespace {

constexpr logMode kFixedMode = 0x6F;
constexpr int kStdout = 1;
constexpr int kClosed = -1;

struct State {
  std::mutex logMutex;
  logMode mode = kFixedMode;
  int outFile = kStdout;
  bool outIsOwned = false;  // a file we opened, as opposed to standard output
  std::string logFile;
  bool inited = false;
  int continuousWrites = 0;
  std::optional<std::deque<std::string>> logCache;
  bool recovered = false;
  int stdoutFd = kStdout;
  SupportSender sender;
};

State& S() {
  static State s;
  return s;
}

void CloseOutputLocked(State& s) {
  if (s.outIsOwned && s.outFile >= 0) ::close(s.outFile);
  s.outFile = kClosed;
  s.outIsOwned = false;
}

void WriteAllLocked(int fd, std::string_view text) {
  if (fd < 0) return;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a write error on the output is ignored
    text.remove_prefix(static_cast<size_t>(n));
  }
}

Error OpenFileLocked(State& s, const std::string& filename) {
  if (s.inited) return Error::New("Log already initialized");
  s.inited = true;
  struct stat st {};
  if (filename.size() >= 4 && filename.ends_with(".log") && ::stat(filename.c_str(), &st) == 0 &&
      st.st_size > kMaxLogFileSize) {
    ::unlink(filename.c_str());
  }
  int fd = ::open(filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error err = Error::New(filename.empty() ? std::string("open : ") + std::strerror(errno)
                                            : "open " + filename + ": " + std::strerror(errno));
    std::string text = Format("Error opening: %v", err) + "\n";
    WriteAllLocked(s.stdoutFd, text);
    return err;
  }
  if (s.outIsOwned && s.outFile >= 0) ::close(s.outFile);
  s.logFile = filename;
  s.outFile = fd;
  s.outIsOwned = true;
  return {};
}

std::string LocalTime() {
  const auto now = std::chrono::system_clock::to_time_t(RealClock().Now());
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void LogFatal(const std::string& message) { detail::Write("9", std::source_location::current(), message); }

[[maybe_unused]] const bool fatalHooked = (SetFatalLogger(&LogFatal), true);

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

namespace detail {

bool Enabled(logMode bit) { return IsSet(bit); }

void Write(std::string_view level, const std::source_location& where, std::string_view message) {
  std::string line = Format("%s;%s;%s;%d;%s\n", level, LocalTime(), RelativeSource(where.file_name()),
                            where.line(), message);
  State& s = S();
  std::lock_guard lock(s.logMutex);
  if (s.logCache) {
    s.logCache->push_back(line);
    while (s.logCache->size() > kCacheLines) s.logCache->pop_front();
  }
  WriteAllLocked(s.outFile, line);
  ++s.continuousWrites;
  // Rotation only makes sense once a log file was actually opened; when the
  // first open failed the lines stay on standard output rather than being
  // closed off with it.
  if (s.continuousWrites >= kReopenEvery && s.inited && !s.logFile.empty()) {
    s.inited = false;
    s.continuousWrites = 0;
    CloseOutputLocked(s);
    (void)OpenFileLocked(s, s.logFile);
  }
}

Error SendLogsLabel(std::string_view login, std::string_view restApiAddr, std::string_view authToken,
                    std::string_view label) {
  StackTrace();
  MemTrace();
  std::string body = BundleBody(BundleText(login, authToken), label);
  SupportSender sender;
  {
    std::lock_guard lock(S().logMutex);
    sender = S().sender;
  }
  if (!sender) return Error::New("Cannot send logs: the management service is not configured");
  return sender(restApiAddr, authToken, body);
}

void Recover(std::string_view restApiAddr, std::string_view authToken) {
  {
    std::lock_guard lock(S().logMutex);
    if (S().recovered) return;
    S().recovered = true;
  }
  Close();
  (void)SendLogsLabel("PANIC", restApiAddr, authToken, "[TICKET]");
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
    if (!S().logCache) S().logCache.emplace();
  } else {
    S().logCache.reset();
  }
}

std::optional<std::vector<std::string>> GetCache() {
  std::lock_guard lock(S().logMutex);
  if (!S().logCache) return std::nullopt;
  return std::vector<std::string>(S().logCache->begin(), S().logCache->end());
}

void StackTrace() {
  std::string dump;
  for (const TaskInfo& t : RunningTasks()) {
    dump += Format("task %d [%s]: %s\n", t.id, t.name, t.state);
  }
  void* frames[64];
  int n = ::backtrace(frames, 64);
  dump += "current task backtrace:\n";
  if (char** symbols = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) {
      dump += symbols[i];
      dump += '\n';
    }
    std::free(symbols);
  }
  if (dump.size() > kStackBufferSize) dump.resize(kStackBufferSize);
  Debug("Obtained a stacktrace of size %d", dump.size());
  Debug("Stack trace:\n%s", dump);
}

void MemTrace() {
  char* buf = nullptr;
  size_t size = 0;
  std::string text;
  if (FILE* f = ::open_memstream(&buf, &size)) {
    ::malloc_info(0, f);
    std::fclose(f);
    text.assign(buf, size);
    std::free(buf);
  }
  Debug("Obtained a memtrace of size %d", text.size());
  Debug("Mem trace:\n%s", text);
}

void Close() {
  std::lock_guard lock(S().logMutex);
  CloseOutputLocked(S());
}

std::string BundleText(std::string_view login, std::string_view authToken) {
  std::lock_guard lock(S().logMutex);
  if (!S().logCache) return "NO LOGS";
  std::string text = "USERNAME: ";
  text += login;
  text += "\nAUTHTOKEN: ";
  text += authToken;
  text += "\nOS: (";
  text += Architecture();
  text += ")\n";
  for (const auto& line : *S().logCache) {
    text += line;
    text += "\n";
  }
  return text;
}

std::string BundleBody(std::string_view text, std::string_view label) {
  nlohmann::ordered_json j;
  j["msg"] = std::string(text);
  j["label"] = std::string(label);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void SetSupportSender(SupportSender sender) {
  std::lock_guard lock(S().logMutex);
  S().sender = std::move(sender);
}

std::string_view Architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__i386__)
  return "x86";
#else
  static const std::string machine = [] {
    struct utsname u {};
    return ::uname(&u) == 0 ? std::string(u.machine) : std::string("unknown");
  }();
  return machine;
#endif
}

void ResetForTest() {
  std::lock_guard lock(S().logMutex);
  State& s = S();
  CloseOutputLocked(s);
  s.stdoutFd = kStdout;
  s.outFile = kStdout;
  s.logFile.clear();
  s.inited = false;
  s.continuousWrites = 0;
  s.logCache.reset();
  s.recovered = false;
  s.sender = nullptr;
}

void SetOutputForTest(int fd) {
  std::lock_guard lock(S().logMutex);
  CloseOutputLocked(S());
  S().stdoutFd = fd;
  S().outFile = fd;
}

}  // namespace ridover::log
