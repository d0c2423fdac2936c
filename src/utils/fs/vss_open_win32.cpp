// Stub until the Windows platform layer lands: no snapshot target is found.
#include "utils/fs/vss_open.hpp"

namespace ridover::fs {

SnapshotTarget snapshotTarget(const std::string& name) { return {"", name}; }

std::string snapshotPath(const std::string& root, const SnapshotTarget& target) { return root + target.below; }

}  // namespace ridover::fs
