// Where a file lies for a snapshot on Windows: the volume of its drive letter
// or UNC share, and its path inside the snapshot's device.
#include "utils/fs/vss_open.hpp"

namespace ridover::fs {

SnapshotTarget snapshotTarget(const std::string& name) { return WindowsSnapshotTarget(name); }

std::string snapshotPath(const std::string& root, const SnapshotTarget& target) {
  return WindowsSnapshotPath(root, target.below);
}

}  // namespace ridover::fs
