#include "utils/fs/names.hpp"

#include <chrono>
#include <ratio>
#include <vector>

#include "base/format.hpp"
#include "utils/fakedir/path.hpp"

namespace ridover::fs {
namespace {

bool isSep(char c) { return c == '/' || c == '\\'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string getMappedName(std::string_view s) {
  const bool unc = s.size() >= 2 && s[0] == '\\' && s[1] == '\\';
  std::string out;
  out.reserve(s.size() + 4);
  if (!unc) out = "\\\\?\\";
  for (char c : s) out.push_back(c == '/' ? '\\' : c);
  return out;
}

std::string_view VolumeName(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && isLetter(path[0])) return path.substr(0, 2);
  // UNC: two separators, a server name, a separator, a share name.
  if (path.size() < 5 || !isSep(path[0]) || !isSep(path[1]) || isSep(path[2])) return {};
  size_t n = 3;
  while (n < path.size() && !isSep(path[n])) ++n;
  if (n + 1 >= path.size() || isSep(path[n + 1])) return {};  // no share name
  n += 1;
  while (n < path.size() && !isSep(path[n])) ++n;
  return path.substr(0, n);
}

std::string CleanWindowsPath(std::string_view path) {
  const std::string_view volume = VolumeName(path);
  std::string out;
  out.reserve(path.size() + 1);
  for (char c : volume) out.push_back(c == '/' ? '\\' : c);
  const std::string_view rest = path.substr(volume.size());
  if (rest.empty()) {
    // A bare share stays as it is; a bare drive or nothing names the current
    // folder (of that drive).
    if (volume.size() > 2) return out;
    out.push_back('.');
    return out;
  }
  const bool rooted = isSep(rest.front());
  std::vector<std::string_view> kept;
  size_t i = 0;
  while (i < rest.size()) {
    size_t end = i;
    while (end < rest.size() && !isSep(rest[end])) ++end;
    const std::string_view elem = rest.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(elem);
      }
      continue;
    }
    kept.push_back(elem);
  }
  const size_t start = out.size();
  if (rooted) out.push_back('\\');
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out.push_back('\\');
    out.append(kept[k]);
  }
  if (out.size() == start) out.push_back('.');
  // A relative path whose ".." elements removed what stood before a "C:"
  // element must not come out as a path on drive C: ("a\..\C:\x" is not
  // "C:\x"); keeping ".\" in front leaves it relative, and cleaning it again
  // gives the same text.
  if (volume.empty() && !VolumeName(out).empty()) out.insert(0, ".\\");
  return out;
}

std::string CleanPosixPath(std::string_view path) { return fakedir::Clean(path); }

std::string CleanRepositoryPath(std::string_view path) {
#ifdef _WIN32
  return CleanWindowsPath(path);
#else
  return CleanPosixPath(path);
#endif
}

bool IsAbsoluteWindowsPath(std::string_view path) {
  if (path.size() >= 3 && isLetter(path[0]) && path[1] == ':' && isSep(path[2])) return true;
  // The system never resolves a name that begins with two separators against
  // the current folder, whether it is a share, a device or a long-path form.
  return path.size() >= 2 && isSep(path[0]) && isSep(path[1]);
}

bool IsAbsolutePosixPath(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool IsAbsolutePath(std::string_view path) {
#ifdef _WIN32
  return IsAbsoluteWindowsPath(path);
#else
  return IsAbsolutePosixPath(path);
#endif
}

std::string_view LastElementWindows(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

std::string_view LastElementPosix(std::string_view path) {
  const size_t sep = path.rfind('/');
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

std::string_view LastElement(std::string_view path) {
#ifdef _WIN32
  return LastElementWindows(path);
#else
  return LastElementPosix(path);
#endif
}

TimePoint TimeFromFileTime(uint64_t ticks) {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
  using Duration = TimePoint::duration;
  static_assert(std::ratio_less_equal_v<Duration::period, Ticks::period>,
                "the limits below are exact only for a time point at least as fine as 100 ns");
  // 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
  constexpr uint64_t kEpochDifference = 116'444'736'000'000'000ULL;
  // The widest spans of ticks the time point holds (rounded towards 1970), as
  // magnitudes, so that no step below can overflow.
  constexpr uint64_t kMaxAfter = static_cast<uint64_t>(std::chrono::duration_cast<Ticks>(Duration::max()).count());
  constexpr uint64_t kMaxBefore =
      static_cast<uint64_t>(-(std::chrono::duration_cast<Ticks>(Duration::min()).count() + 1)) + 1;
  if (ticks >= kEpochDifference) {
    const uint64_t after = ticks - kEpochDifference;
    if (after > kMaxAfter) return TimePoint::max();
    return TimePoint(std::chrono::duration_cast<Duration>(Ticks(static_cast<int64_t>(after))));
  }
  const uint64_t before = kEpochDifference - ticks;
  if (before > kMaxBefore) return TimePoint::min();
  return TimePoint(std::chrono::duration_cast<Duration>(Ticks(-static_cast<int64_t>(before))));
}

std::string WindowsVersionText(uint32_t version) {
  return Format("Windows %d.%d", version & 0xFF, (version >> 8) & 0xFF);
}

std::string LinuxVersionText(std::string_view release) {
  // The release starts "major.minor"; anything after it (patch level, distro
  // suffix) is not part of the text.
  unsigned parts[2] = {0, 0};
  size_t i = 0;
  for (int k = 0; k < 2; ++k) {
    while (i < release.size() && release[i] >= '0' && release[i] <= '9') {
      parts[k] = parts[k] * 10 + static_cast<unsigned>(release[i] - '0');
      if (parts[k] > 1000000) parts[k] = 1000000;  // nonsense input stays bounded
      ++i;
    }
    if (i >= release.size() || release[i] != '.') break;
    ++i;
  }
  return Format("Linux %d.%d", parts[0], parts[1]);
}

}  // namespace ridover::fs
