#pragma once
// The file access layer: how the backup engine reads, walks and examines the
// files it backs up, and how the control API lists drives and folders.
//
// Paths arrive as the engine composed them ("/" and names appended to a
// repository path). Every operation is synchronous, keeps no state and may be
// called from any task at once. System errors come back as they are: each
// system error code is one error value (`Errno`), compared by identity, so a
// caller can test `Is(err, Errno(ENOENT))` or use the helpers below, through
// any number of wraps.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace ridover::fs {

// Mode flags of a file status record.
enum FileMode : uint32_t {
  kModeDir = 1u << 0,
  kModeSymlink = 1u << 1,  // a symbolic link (a reparse point on Windows)
  kModeDevice = 1u << 2,
  kModeNamedPipe = 1u << 3,
  kModeSocket = 1u << 4,
  // A file whose content is not on this machine (an online-only cloud file,
  // an offline file): reading it would fetch it over the network or fail.
  kModeOffline = 1u << 5,
};

// The status of one file as the platform reports it.
struct FileStat {
  std::string Name;  // base name
  int64_t Size = 0;
  TimePoint ModTime{};  // to the nanosecond
  uint32_t Mode = 0;    // FileMode bits
  uint32_t Perm = 0;    // permission bits (owner, group, others; set-id and sticky)
  // Which object this is, whatever name reaches it: the device and inode here
  // (the volume serial number and file index on Windows); both 0 when unknown.
  uint64_t Volume = 0;
  uint64_t Index = 0;

  bool HasIdentity() const { return Volume != 0 || Index != 0; }
  bool SameObject(const FileStat& other) const { return Volume == other.Volume && Index == other.Index; }

  bool IsDir() const { return Mode & kModeDir; }
  bool IsSymlink() const { return Mode & kModeSymlink; }
  bool IsDevice() const { return Mode & kModeDevice; }
  bool IsNamedPipe() const { return Mode & kModeNamedPipe; }
  bool IsSocket() const { return Mode & kModeSocket; }
  bool IsOffline() const { return Mode & kModeOffline; }
  // Neither a folder nor a link nor a special file.
  bool IsRegular() const { return Mode == 0; }
};

std::string FormatValue(const FileStat& st);

// The error value of an errno code: the same code always gives the very same
// error, whose message is the system's text. On Windows the code stands for
// the system error of the same meaning (ENOENT is ERROR_FILE_NOT_FOUND, EACCES
// ERROR_ACCESS_DENIED, ...), so portable callers test Windows errors with it.
Error Errno(int code);

// The open failed because another program holds the file without sharing it
// (on Windows the sharing violation itself; on POSIX an exclusive write lock,
// fcntl or OFD). The upload takes the snapshot route on this.
extern const Error ErrSharingViolation;

// The name no longer leads to the object that was listed under it: it was
// replaced (by a link, or by another file or folder) after the listing.
extern const Error ErrReplaced;

// Access was refused by permissions.
bool IsPermission(const Error& err);
// The path, or a folder on it, does not exist.
bool IsNotExist(const Error& err);

// A read-only open file. Owns the system handle and carries, as its name, the
// path the caller passed to Open. Closed by Close or at destruction.
class File {
 public:
  File() = default;
  File(std::string name, intptr_t handle, bool frozen = false)
      : name_(std::move(name)), handle_(handle), frozen_(frozen) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  const std::string& Name() const { return name_; }
  bool IsOpen() const { return handle_ != kInvalidHandle; }
  intptr_t Handle() const { return handle_; }
  // The handle reads a point-in-time copy: what it gives cannot change while
  // it is read, whatever happens to the file by its name.
  bool Frozen() const { return frozen_; }

  // Reads at the current position; 0 means the end of the file.
  Result<size_t> Read(std::span<char> buf);
  // Reads at `offset` without moving the current position; 0 means the end.
  Result<size_t> ReadAt(std::span<char> buf, int64_t offset);
  // Status of the open file; the name is the base name of Name().
  Result<FileStat> Stat() const;
  Error Close();

  // All bits set, as the system's invalid handle value.
  static constexpr intptr_t kInvalidHandle = -1;

 private:
  std::string name_;
  intptr_t handle_ = kInvalidHandle;
  bool frozen_ = false;
};

// Opens `name` for reading in a way that tolerates other programs holding the
// file open; fails only when one holds it without sharing. Logs the failure.
Result<File> Open(const std::string& name);

// Opens `name` as Open does, but only when it is the regular file `listed`
// describes (the same object, not a link to one): ErrReplaced otherwise. The
// check is made on the open handle before anything is read or copied.
Result<File> OpenListed(const std::string& name, const FileStat& listed);

// Status of `name`, links followed. Logs nothing.
Result<FileStat> Stat(const std::string& name);

// Status of `name` itself: a link is not followed. Logs nothing.
Result<FileStat> Lstat(const std::string& name);

// The entries of the folder `dirname` without "." and "..", each examined
// itself (links not followed), sorted by name in ascending byte order. Logs
// nothing.
Result<std::vector<FileStat>> ReadDir(const std::string& dirname);

// Gives `folder` and everything below it (links are neither followed nor
// changed) the access list a secret is made with on Windows: what an older
// version made there kept what its folder passed on, which may let every
// user read it. Every object is tried; the first failure is returned. On
// POSIX there is nothing to do: a secret's permission bits were always its
// own.
Error MakeTreePrivate(const std::string& folder);

// The roots of the machine's fixed local drives, in the system's order. No list
// at all (nullopt) when they cannot be enumerated, which is not the same as an
// empty list.
std::optional<std::vector<std::string>> GetRoots();

// The operating system's version text ("Linux %d.%d" on this build,
// "Windows %d.%d" on Windows); read once per process.
const std::string& GetVersion();

// The system open behind Open, on an already mapped path. `mode` and `perm` are
// accepted and ignored. On error the handle is kInvalidHandle.
struct FileHandler {
  intptr_t handle = File::kInvalidHandle;
  Error err;
  bool frozen = false;
};
FileHandler getFileHandler(const std::string& name, int mode, uint32_t perm);

}  // namespace ridover::fs
