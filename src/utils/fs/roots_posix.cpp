#include "utils/fs/roots_posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <unordered_map>

#include "base/format.hpp"
#include "utils/fs/fs.hpp"

namespace ridover::fs {
namespace {

// mountinfo writes space, tab, newline and backslash in paths as "\ooo".
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    size_t end = line.find(' ', i);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(i, end - i));
    i = end;
  }
  return out;
}

bool parseDevice(std::string_view s, unsigned& major, unsigned& minor) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  const auto r1 = std::from_chars(s.data(), s.data() + colon, major);
  const auto r2 = std::from_chars(s.data() + colon + 1, s.data() + s.size(), minor);
  return r1.ec == std::errc() && r1.ptr == s.data() + colon && r2.ec == std::errc() &&
         r2.ptr == s.data() + s.size();
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Devices that are not fixed drives whatever the flag in sysfs says.
bool excludedDevice(const MountEntry& m) {
  if (m.fsType == "iso9660" || m.fsType == "udf") return true;  // optical discs
  return startsWith(m.source, "/dev/sr") || startsWith(m.source, "/dev/ram") ||
         startsWith(m.source, "/dev/zram") || startsWith(m.source, "/dev/loop");
}

bool readFlag(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char c = 0;
  const ssize_t n = ::read(fd, &c, 1);
  ::close(fd);
  return n == 1 && c == '1';
}

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const std::vector<std::string_view> f = fields(line);
    size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") ++sep;
    if (f.size() < 6 || sep + 2 >= f.size()) continue;
    MountEntry m;
    if (!parseDevice(f[2], m.major, m.minor)) continue;
    m.root = unescape(f[3]);
    m.mountPoint = unescape(f[4]);
    m.fsType = unescape(f[sep + 1]);
    m.source = unescape(f[sep + 2]);
    out.push_back(std::move(m));
  }
  return out;
}

RootProbe systemRootProbe() {
  RootProbe p;
  p.removable = [](unsigned major, unsigned minor) {
    // A partition has no flag of its own; its disk is the folder above it.
    const std::string dev = Format("/sys/dev/block/%d:%d/", major, minor);
    struct stat st {};
    if (::stat((dev + "removable").c_str(), &st) == 0) return readFlag(dev + "removable");
    return readFlag(dev + "../removable");
  };
  p.isDir = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  return p;
}

std::vector<std::string> fixedRoots(std::span<const MountEntry> mounts, const RootProbe& probe) {
  // The last mount on a point hides the ones below it.
  std::unordered_map<std::string_view, size_t> top;
  for (size_t i = 0; i < mounts.size(); ++i) top[mounts[i].mountPoint] = i;
  // Devices shown whole somewhere: a folder of one shown again elsewhere (a
  // bind mount such as /run/netns) is the same drive, not another.
  std::unordered_map<uint64_t, bool> shownWhole;
  for (size_t i = 0; i < mounts.size(); ++i) {
    if (top[mounts[i].mountPoint] == i && mounts[i].root == "/") {
      shownWhole[uint64_t{mounts[i].major} << 32 | mounts[i].minor] = true;
    }
  }
  std::vector<std::string> roots;
  for (size_t i = 0; i < mounts.size(); ++i) {
    const MountEntry& m = mounts[i];
    if (top[m.mountPoint] != i) continue;
    if (m.root != "/" && shownWhole.contains(uint64_t{m.major} << 32 | m.minor)) continue;
    if (!startsWith(m.source, "/dev/") || excludedDevice(m)) continue;
    if (probe.removable && probe.removable(m.major, m.minor)) continue;
    if (probe.isDir && !probe.isDir(m.mountPoint)) continue;  // a bind-mounted file is no drive
    roots.push_back(m.mountPoint);
  }
  return roots;
}

std::optional<std::vector<std::string>> getRootsFrom(const std::string& mountInfoPath, const RootProbe& probe) {
  const int fd = ::open(mountInfoPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const std::vector<MountEntry> mounts = parseMountInfo(text);
  // A readable table always holds at least the root mount; none means it was
  // not the table.
  if (mounts.empty()) return std::nullopt;
  return fixedRoots(mounts, probe);
}

std::optional<std::vector<std::string>> GetRoots() { return getRootsFrom("/proc/self/mountinfo", systemRootProbe()); }

}  // namespace ridover::fs
