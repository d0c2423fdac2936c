#pragma once
// Helpers shared by the Windows files of this package; not for other packages.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "utils/fs/fs.hpp"

namespace ridover::fs::win32 {

// A folder handle opened for listing; closed at destruction.
class FolderHandle {
 public:
  FolderHandle() = default;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  ~FolderHandle();
  intptr_t get() const { return handle_; }

 private:
  friend Result<FileStat> OpenForListing(const std::string& name, bool followLink, FolderHandle& out);
  intptr_t handle_ = File::kInvalidHandle;
};

// Opens `name` so that it can be listed, and gives the status of what was
// opened, its identity included, whatever kind of object it is. With
// `followLink` false a link at the end of the path is opened itself (and
// reported as one), never followed.
Result<FileStat> OpenForListing(const std::string& name, bool followLink, FolderHandle& out);

// The entries of the open folder `folder` as ReadDir gives them: without "."
// and "..", each examined itself (links not followed), sorted by name, each
// with its identity: the folder's `volume` and the entry's own file index.
Result<std::vector<FileStat>> ListFolder(intptr_t folder, uint64_t volume);

}  // namespace ridover::fs::win32
