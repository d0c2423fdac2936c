#pragma once
// The snapshot route: reading a file that another program holds without
// sharing from a snapshot of its volume.
//
// OpenVss takes a snapshot of the volume that holds the file and opens the
// file's copy inside it; CloseVss completes the backup and releases the
// snapshot. Each call takes its own snapshot of one volume; nothing is shared
// between files. OpenVss, the reading and CloseVss run on one thread (COM is
// started per thread on Windows).
//
// This sits in its own library, ridover_utils_fs_vss, above both the file
// layer (ridover_utils_fs) and the snapshot layer (ridover_utils_vss): the
// snapshot layer's providers use the file layer, so the file layer proper
// cannot depend on them.
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "utils/fs/fs.hpp"
#include "utils/vss/vss.hpp"

namespace ridover::fs {

struct VssOpen {
  File file;         // open when err is ok
  std::string path;  // the file's path inside the snapshot
  // Set once the snapshot exists, also when the final open failed: then the
  // caller still closes them with CloseVss.
  std::unique_ptr<vss::IVssBackupComponents> components;
  vss::VSS_SNAPSHOT_PROP props;
  Error err;
};

// Snapshots the volume of `name` and opens the file's copy in it. A failure
// before the open is logged and leaves nothing to close (components null).
// With `listed`, the copy opened must be that very file (see OpenListed).
VssOpen OpenVss(const std::string& name, Clock& clock = RealClock(), const FileStat* listed = nullptr);

// Completes the backup and releases the snapshot of an OpenVss, once. Stops at
// the first failure, logs and returns it.
Error CloseVss(vss::IVssBackupComponents& components, vss::VSS_SNAPSHOT_PROP& props);

// Where a file lies for the snapshot: the volume to snapshot and the file's
// path below the volume's root.
struct SnapshotTarget {
  std::string volume;
  std::string below;
};

// The Windows rules. The volume is the drive letter and colon, or the UNC
// server and share, followed by a backslash (a lone backslash when `name` has
// neither); the rest of `name` is the path below it.
SnapshotTarget WindowsSnapshotTarget(std::string_view name);
// `below` under the snapshot's device path: one backslash between them, "/"
// turned to backslashes, runs of separators collapsed, "." dropped, ".."
// removing the element before it; the device path stays as it is.
std::string WindowsSnapshotPath(std::string_view root, std::string_view below);

// The rules of this platform, chosen in one place: on Linux the volume is the
// mount point that holds the file and the snapshot path joins with "/".
SnapshotTarget snapshotTarget(const std::string& name);
std::string snapshotPath(const std::string& root, const SnapshotTarget& target);
// Opens the file's copy at `path` inside the snapshot; with `listed`, only
// when it is the regular file the listing saw.
Result<File> openSnapshotCopy(const std::string& path, const FileStat* listed);

}  // namespace ridover::fs
