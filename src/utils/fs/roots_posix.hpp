#pragma once
// Fixed local drives on Linux: the mount table read from /proc/self/mountinfo,
// and the rule that picks the mounts that play the part of fixed drives.
//
// A mount counts as a fixed local drive when its file system lives on a local
// block device (the mount source is a "/dev/..." node) that is not removable
// media, an optical disc, a RAM disk or a loop image of a file, and its mount
// point is a folder. Virtual and memory file systems (proc, sysfs, tmpfs,
// overlay), network and FUSE file systems name something other than a device
// node and are left out. When one mount point is mounted over, only the top
// mount counts. Order is the table's.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ridover::fs {

struct MountEntry {
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;        // the part of the file system shown at the mount point
  std::string mountPoint;  // escapes ("\040") decoded
  std::string fsType;
  std::string source;
};

// The lines of a mountinfo text. Lines that do not have the table's shape are
// skipped.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// What the selection needs to ask the running system.
struct RootProbe {
  std::function<bool(unsigned major, unsigned minor)> removable;
  std::function<bool(const std::string& path)> isDir;
};

// The probe that asks sysfs and the file system.
RootProbe systemRootProbe();

std::vector<std::string> fixedRoots(std::span<const MountEntry> mounts, const RootProbe& probe);

// GetRoots over the table at `mountInfoPath`: no list when it cannot be read.
std::optional<std::vector<std::string>> getRootsFrom(const std::string& mountInfoPath, const RootProbe& probe);

}  // namespace ridover::fs
