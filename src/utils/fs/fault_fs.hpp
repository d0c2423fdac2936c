#pragma once
// A file system for tests that passes every call to another one, except that
// chosen paths fail the way a real disk or a real crash would make them fail.
// Test support only: never linked into the product.
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "utils/fs/filesystem.hpp"

namespace ridover::fs {

enum class Fault {
  // Open, ReadFile and NewWritableFile of the path fail with
  // ErrSharingViolation, as when another program holds it without sharing.
  kSharingViolation,
  // Every operation on the path (as source or target) fails with EACCES.
  kPermission,
  // ReadFile of the path returns only the first half of the content, as a read
  // cut short by a file truncated meanwhile.
  kShortRead,
  // Writes to the path, or to a temporary being written to replace it, fail
  // with ENOSPC.
  kDiskFull,
  // The process dies just before a temporary is renamed over the path: in the
  // remove-then-rename order, between the remove and the rename. The rename is
  // not done and every later operation fails with ErrCrashed (nothing more
  // reaches the disk, the temporary is not cleaned up) until Restart.
  kCrashBeforeRename,
  // Remove and Rename of the path (as source or target) fail with
  // ErrSharingViolation, as while an antivirus or the search indexer looks at
  // a file that was just closed. The holder lets go at Clear.
  kHeld,
};

// What every operation returns once a crash was injected.
extern const Error ErrCrashed;

class FaultFileSystem final : public FileSystem {
 public:
  explicit FaultFileSystem(FileSystem& base = Default()) : base_(base) {}

  // Makes `path` fail with `fault` from now on (one fault per path). The path
  // matches exactly as the caller passes it; temporaries "<path>.tmpXXXXXX"
  // count as the path for kDiskFull and kPermission.
  void Inject(const std::string& path, Fault fault);
  // Runs `action` once, just before the next operation on `path` (through this
  // file system or a walk it made) goes to the real file system: the seam
  // where a test changes the disk between two steps of the code under test.
  void Before(const std::string& path, std::function<void()> action);
  // Removes every fault; a crash stays until Restart.
  void Clear();
  // The process "starts again": faults and the crash are gone.
  void Restart();
  bool Crashed() const;
  // How many operations failed through an injected fault (the crash included).
  int Triggered() const;

  Result<File> Open(const std::string& name) override;
  Result<FileStat> Stat(const std::string& name) override;
  Result<FileStat> Lstat(const std::string& name) override;
  Result<std::vector<FileStat>> ReadDir(const std::string& dirname) override;
  Result<std::string> ReadFile(const std::string& name, size_t maxSize) override;
  Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& name, uint32_t perm) override;
  Result<std::unique_ptr<WritableFile>> NewTempFile(const std::string& path, uint32_t perm) override;
  Error Mkdir(const std::string& name, uint32_t perm) override;
  Error Remove(const std::string& name) override;
  Error Rename(const std::string& from, const std::string& to) override;
  Error SyncFolder(const std::string& folder) override;
  // The base file system's walk, with this one's faults and actions.
  std::unique_ptr<Walk> NewWalk(const std::string& root) override;

 private:
  friend class FaultWritableFile;
  friend class FaultWalk;
  // The fault for `name` (itself, or as a temporary of a faulted path).
  bool faultFor(const std::string& name, Fault fault, bool temporariesToo) const;
  // Empty when the operation on `names` may go ahead; counts a failure.
  Error check(std::initializer_list<const std::string*> names);
  Error fired(Error err);

  FileSystem& base_;
  mutable std::mutex mu_;
  std::map<std::string, Fault> faults_;
  std::multimap<std::string, std::function<void()>> before_;
  bool crashed_ = false;
  int triggered_ = 0;
};

}  // namespace ridover::fs
