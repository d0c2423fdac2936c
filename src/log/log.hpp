#pragma once
// The process-wide logger: one "level;time;file;line;message" line per event,
// to standard output until OpenFile, then to the log file; an optional cache of
// the newest 1024 lines for the control API and for support bundles.
// Support bundles are in log/bundle.hpp, stack dumps and heap profiles in
// log/diagnostics.hpp.
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/format.hpp"

namespace ridover {
class Clock;
}  // namespace ridover

namespace ridover::log {

using logMode = uint64_t;

inline constexpr logMode kErrorBit = 1;
inline constexpr logMode kDebugBit = 2;
inline constexpr logMode kWarningBit = 4;
inline constexpr logMode kInfoBit = 8;
inline constexpr logMode kTechnicalBit = 32;

inline constexpr size_t kCacheLines = 1024;
inline constexpr int kReopenEvery = 10240;
inline constexpr int64_t kMaxLogFileSize = 5242880;

// A format text together with the place it was written, captured implicitly at
// the call site so that every line names its caller.
struct Fmt {
  std::string_view text;
  std::source_location where;
  Fmt(const char* t, std::source_location w = std::source_location::current()) : text(t), where(w) {}
  Fmt(std::string_view t, std::source_location w = std::source_location::current()) : text(t), where(w) {}
  Fmt(const std::string& t, std::source_location w = std::source_location::current()) : text(t), where(w) {}
};

// The cache's bound in bytes beside its bound in lines: a few huge lines
// must not hold the process's memory.
inline constexpr size_t kCacheBytes = 4u << 20;

// `text` with its control characters (line breaks among them; tabs are
// kept) written as escapes ("\n", "\r", "\x1b"), so that it stays on one
// line of the log or of a record.
std::string EscapeControls(std::string_view text);

// An argument written into the line as it is, line breaks included: for the
// agent's own multi-line texts (a stack dump). Every other argument may carry
// outside text (names, paths, messages of peers) and has its control
// characters escaped, so that it cannot end the line and forge another.
struct Verbatim {
  std::string_view text;
};

namespace detail {
bool Enabled(logMode bit);
void Write(std::string_view level, const std::source_location& where, std::string_view message);

void EscapeArg(FmtArg& arg);

template <class T>
FmtArg LogArg(const T& v) {
  FmtArg a = MakeFmtArg(v);
  EscapeArg(a);
  return a;
}
inline FmtArg LogArg(const Verbatim& v) { return MakeFmtArg(v.text); }

template <class... A>
std::string Message(std::string_view format, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return FormatArgs(format, {});
  } else {
    const FmtArg list[] = {LogArg(a)...};
    return FormatArgs(format, std::span<const FmtArg>(list, sizeof...(A)));
  }
}
}  // namespace detail

template <class... A>
void Debug(Fmt msg, const A&... a) {
  if (detail::Enabled(kDebugBit)) detail::Write("1", msg.where, detail::Message(msg.text, a...));
}
template <class... A>
void Technical(Fmt msg, const A&... a) {
  if (detail::Enabled(kTechnicalBit)) detail::Write("3", msg.where, detail::Message(msg.text, a...));
}
template <class... A>
void Info(Fmt msg, const A&... a) {
  if (detail::Enabled(kInfoBit)) detail::Write("5", msg.where, detail::Message(msg.text, a...));
}
template <class... A>
void Warning(Fmt msg, const A&... a) {
  if (detail::Enabled(kWarningBit)) detail::Write("7", msg.where, detail::Message(msg.text, a...));
}
template <class... A>
void Errorf(Fmt msg, const A&... a) {
  if (detail::Enabled(kErrorBit)) detail::Write("9", msg.where, detail::Message(msg.text, a...));
}

logMode GetLogMode();
bool IsSet(logMode otherMode);

Error OpenFile(const std::string& filename);
void SetCache(bool setting);
std::optional<std::vector<std::string>> GetCache();
void Close();
// Makes every line written so far durable; called before the process ends.
void Flush();

// The source path as it appears in a line: the part below the source root.
std::string_view RelativeSource(std::string_view fullPath);

// Back to the state at process start (standard output, no file, no cache, not
// recovered). For tests.
void ResetForTest();
// Sends lines to `fd` instead of standard output until ResetForTest. For tests.
void SetOutputForTest(int fd);
// Hands every line (and "Error opening") to `sink` instead of standard output
// until ResetForTest. For tests.
void SetOutputForTest(std::function<void(std::string_view)> sink);
// Removes a full log file through `remove` and waits between its tries on
// `clock`, until ResetForTest. For tests.
void SetRotationForTest(Clock& clock, std::function<void(const std::string&)> remove);
// Lines counted toward the next reopen. For tests.
int ContinuousWritesForTest();

// Called by ResetForTest so that the packages' other process-wide state (the
// bundle's) starts afresh too.
namespace detail {
void RegisterReset(void (*reset)());
}  // namespace detail

}  // namespace ridover::log
