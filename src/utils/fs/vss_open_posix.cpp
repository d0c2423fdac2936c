// Where a file lies for a snapshot on Linux: the mount point that holds it.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "utils/fs/names.hpp"
#include "utils/fs/roots_posix.hpp"
#include "utils/fs/vss_open.hpp"

namespace ridover::fs {
namespace {

std::string absolute(const std::string& name) {
  if (!name.empty() && name.front() == '/') return CleanPosixPath(name);
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return CleanPosixPath("/" + name);
  return CleanPosixPath(std::string(cwd) + "/" + name);
}

// True when `path` is `dir` or lies below it.
bool below(const std::string& path, const std::string& dir) {
  if (dir == "/") return true;
  return path.size() >= dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

}  // namespace

SnapshotTarget snapshotTarget(const std::string& name) {
  const std::string path = absolute(name);
  std::string mount = "/";
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  for (const MountEntry& m : parseMountInfo(text.str())) {
    const std::string point = CleanPosixPath(m.mountPoint);
    if (below(path, point) && point.size() > mount.size()) mount = point;
  }
  const std::string rest = mount == "/" ? path : path.substr(mount.size());
  return {mount == "/" ? mount : mount + "/", rest};
}

std::string snapshotPath(const std::string& root, const SnapshotTarget& target) {
  return CleanPosixPath(root + "/" + target.below);
}

// The snapshot's view is the live object itself, so it must be the very one
// listed.
Result<File> openSnapshotCopy(const std::string& path, const FileStat* listed) {
  return listed ? OpenListed(path, *listed) : Open(path);
}

}  // namespace ridover::fs
