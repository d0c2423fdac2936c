// Where a file lies for a snapshot on Windows: the volume of its drive letter
// or UNC share, and its path inside the snapshot's device.
#include "utils/fs/vss_open.hpp"

namespace ridover::fs {

SnapshotTarget snapshotTarget(const std::string& name) { return WindowsSnapshotTarget(name); }

std::string snapshotPath(const std::string& root, const SnapshotTarget& target) {
  return WindowsSnapshotPath(root, target.below);
}

// The copy lies on the shadow volume, a volume of its own: only the file's
// index survives into it, so that is what is compared when both sides know
// it. Whatever the listing saw, a folder or device found there is refused.
Result<File> openSnapshotCopy(const std::string& path, const FileStat* listed) {
  Result<File> file = Open(path);
  if (!file || listed == nullptr) return file;
  Result<FileStat> st = file->Stat();
  if (!st) return Fail(st.error());
  if (!st->IsRegular() || (st->HasIdentity() && listed->HasIdentity() && st->Index != listed->Index)) {
    (void)file->Close();
    return Fail(ErrReplaced);
  }
  return file;
}

}  // namespace ridover::fs
