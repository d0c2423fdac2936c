#pragma once
// Folders that are snapshots of a volume. A file read below one is a copy the
// snapshot keeps for the reader, so the other programs' exclusive locks on the
// live file do not stop the read: Open skips its sharing check there. The
// snapshot provider adds a root when it takes a snapshot and removes it when
// the snapshot is released.
#include <string>
#include <string_view>

namespace ridover::fs {

void AddSnapshotRoot(const std::string& root);
void RemoveSnapshotRoot(const std::string& root);
// True when `path` is a snapshot root or lies below one.
bool UnderSnapshotRoot(std::string_view path);

}  // namespace ridover::fs
