#pragma once
// A file system that gives a rename or a removal a few more tries while the
// file is held for a moment by another program.
//
// On Windows an antivirus or the search indexer opens a file as soon as it is
// closed; while it looks, renaming or removing the file fails with a sharing
// violation or with access denied. The agent replaces its state files by a
// close, a remove and a rename in quick succession, so it meets that moment
// often. The Windows file system (Default()) is wrapped in this one. POSIX is
// not: a file there can be renamed or removed whoever has it open, and EACCES
// means the permissions refuse it, which waiting does not change.
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "utils/fs/filesystem.hpp"

namespace ridover::fs {

// The errors of a file held for a moment: a sharing violation, or access
// denied (Errno(EACCES), which on Windows is ERROR_ACCESS_DENIED itself).
bool HeldForAMoment(const Error& err);

class RetryingFileSystem final : public FileSystem {
 public:
  // Waits between tries go through `clock`.
  RetryingFileSystem(FileSystem& base, Clock& clock) : base_(base), clock_(clock) {}

  Result<File> Open(const std::string& name) override { return base_.Open(name); }
  Result<FileStat> Stat(const std::string& name) override { return base_.Stat(name); }
  Result<FileStat> Lstat(const std::string& name) override { return base_.Lstat(name); }
  Result<std::vector<FileStat>> ReadDir(const std::string& dirname) override { return base_.ReadDir(dirname); }
  Result<std::string> ReadFile(const std::string& name, size_t maxSize) override {
    return base_.ReadFile(name, maxSize);
  }
  Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& name, uint32_t perm) override {
    return base_.NewWritableFile(name, perm);
  }
  Result<std::unique_ptr<WritableFile>> NewTempFile(const std::string& path, uint32_t perm) override {
    return base_.NewTempFile(path, perm);
  }
  Error Mkdir(const std::string& name, uint32_t perm) override { return base_.Mkdir(name, perm); }
  Error SyncFolder(const std::string& folder) override { return base_.SyncFolder(folder); }
  // The base's own walk, which keeps folders open by handle.
  std::unique_ptr<Walk> NewWalk(const std::string& root) override { return base_.NewWalk(root); }

  // Up to kHeldFileTries tries, kHeldFileWait apart, while the error is
  // HeldForAMoment; the last error otherwise.
  Error Remove(const std::string& name) override;
  Error Rename(const std::string& from, const std::string& to) override;

 private:
  FileSystem& base_;
  Clock& clock_;
};

}  // namespace ridover::fs
