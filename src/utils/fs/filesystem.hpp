#pragma once
// One interface for everything the agent does to files, so that a test can
// put a wrapper in front of the real file system and make a chosen path fail
// (see fault_fs.hpp). Callers take a `FileSystem&` that defaults to
// `Default()`, the process's real one.
//
// The primitives are virtual and implemented per platform (filesystem_posix);
// the protocols built on them (state-file replacement, folder trees, copies,
// stale temporaries) are written once here, so an injected fault hits them
// exactly where a real one would.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "utils/fs/fs.hpp"

namespace ridover::fs {

// The whole-file read refused a file larger than the caller's bound.
extern const Error ErrFileTooLarge;
// The whole-file read refused a folder, a named pipe, a device or a socket.
extern const Error ErrNotRegular;

// A file opened for writing. Closed (without a sync) at destruction.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // The path the file was created under.
  virtual const std::string& Name() const = 0;
  // Writes all of `data` at the end of the file.
  virtual Error Append(std::string_view data) = 0;
  // Flushes what was written to the disk.
  virtual Error Sync() = 0;
  // A failing close can be the first sign that data did not reach the disk.
  virtual Error Close() = 0;
};

// What happens to the old file when a state file is replaced.
enum class ReplaceOrder {
  // Remove the old file, then rename the temporary over its name: the order
  // the engine's own state files are specified with. A crash between the two
  // leaves no file under the name, only the temporary.
  kRemoveThenRename,
  // Rename the temporary over the old file, which replaces it atomically: at
  // every moment the name holds either the old or the new content.
  kRenameOnly,
};

struct StateFileOptions {
  uint32_t perm = 0600;  // permission bits of the new file
  ReplaceOrder order = ReplaceOrder::kRemoveThenRename;
};

// A folder's entries as a listing made before a walk reached the folder gave
// them, with the status the folder itself had before that listing (from its
// parent's listing).
struct Listing {
  FileStat folder;
  std::vector<FileStat> entries;
};

// A walk down one folder tree that reads only what it listed, for the backup's
// scan: a folder or file swapped for a link (or for another object) between
// its listing and its use is refused with ErrReplaced instead of followed.
//
// Paths are the ones the caller composes: the root as given to NewWalk (which
// is trusted as it is, links on the way to it included), and below it a
// listed folder's path joined with "/" and an entry's name. The walk keeps
// the listings of the folders on its current branch: listing a folder drops
// those of the folders that are not its ancestors, so a depth-first walk holds
// one listing per level, as its caller does. A path that is neither the root
// nor an entry of a kept listing is refused (ErrNotWalked).
//
// One walk is used by one task at a time.
class Walk {
 public:
  virtual ~Walk() = default;
  const std::string& Root() const { return root_; }

  // The entries of the root or of a listed folder, as ReadDir gives them. The
  // folder opened must be the one listed. With `earlier`, when the folder
  // opened is still the object it describes and has the same modification
  // time (so it holds the same names), its entries are taken instead of
  // listing the folder again; their status is then as old as that listing.
  virtual Result<std::vector<FileStat>> ReadDir(const std::string& dirname,
                                                std::optional<Listing> earlier = std::nullopt) = 0;
  // Status of an entry of a kept listing, a link not followed; ErrReplaced
  // when it is no longer the object listed.
  virtual Result<FileStat> Stat(const std::string& name) = 0;
  // Opens a listed regular file for reading as Open does (a holder without
  // sharing gives ErrSharingViolation); ErrReplaced when the name leads to a
  // link or to another object than the one listed. Logs a failure.
  virtual Result<File> Open(const std::string& name) = 0;
  // The record under which `name` was listed, if a kept listing holds it.
  std::optional<FileStat> Listed(const std::string& name) const;

 protected:
  explicit Walk(std::string root) : root_(std::move(root)) {}

  struct Level {
    std::string path;
    std::vector<FileStat> entries;  // sorted by name
    intptr_t handle = File::kInvalidHandle;  // the open folder, where the platform walk keeps one
  };
  // The index of the kept listing `name` is an entry of, its base name in
  // `base`; nullopt when it is none.
  std::optional<size_t> levelOf(const std::string& name, std::string* base) const;
  // The record of `base` in level `level`, or null.
  const FileStat* entryOf(size_t level, const std::string& base) const;
  // The entries of `earlier` when `now`, the status of the folder opened, is
  // still the one it was listed with.
  static std::optional<std::vector<FileStat>> unchanged(const FileStat& now, std::optional<Listing>& earlier);
  // Drops the listings above `level` (all of them for nullopt) and gives
  // their handles to `release`.
  void dropAbove(std::optional<size_t> level, const std::function<void(intptr_t)>& release);

  std::string root_;
  std::vector<Level> levels_;
};

// The path given to a walk is not the root nor an entry of a listing it keeps.
extern const Error ErrNotWalked;

// Which step of CopyFile failed.
enum class CopyStep { kSource, kDestination, kContent };

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // ---- Primitives ----

  // Opens `name` read-only, tolerating other programs that share the file;
  // a holder without sharing gives ErrSharingViolation. Never blocks on a
  // named pipe. Logs a failure.
  virtual Result<File> Open(const std::string& name) = 0;
  // Status of `name`, links followed.
  virtual Result<FileStat> Stat(const std::string& name) = 0;
  // Status of `name` itself, a link not followed.
  virtual Result<FileStat> Lstat(const std::string& name) = 0;
  // Entries without "." and "..", each examined itself, sorted by name in
  // ascending byte order.
  virtual Result<std::vector<FileStat>> ReadDir(const std::string& dirname) = 0;
  // The whole content of the regular file `name`: ErrNotRegular for anything
  // else (a named pipe is refused without ever waiting for a writer), and
  // ErrFileTooLarge beyond `maxSize` bytes. Logs nothing; failures read
  // "open %s: %v" / "read %s: %v" with the cause.
  virtual Result<std::string> ReadFile(const std::string& name, size_t maxSize) = 0;
  // Creates `name` (or empties an existing file) for writing; `perm` applies
  // to a new file, less the process's umask.
  virtual Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& name, uint32_t perm) = 0;
  // Creates a new file with a unique name "<path>.tmpXXXXXX" beside `path`,
  // with exactly the bits `perm` (0600 from the first moment, so a secret is
  // never readable by others).
  virtual Result<std::unique_ptr<WritableFile>> NewTempFile(const std::string& path, uint32_t perm) = 0;
  // Creates one folder; its parent must exist.
  virtual Error Mkdir(const std::string& name, uint32_t perm) = 0;
  // Removes a file or an empty folder.
  virtual Error Remove(const std::string& name) = 0;
  // Renames `from` to `to`, replacing a file under `to` atomically.
  virtual Error Rename(const std::string& from, const std::string& to) = 0;
  // Makes the folder's entries (a rename, a new file) durable.
  virtual Error SyncFolder(const std::string& folder) = 0;
  // A walk of the tree below `root` (see Walk). The platform's file system
  // walks by open folder handles; this default, for wrappers, goes through
  // this object's own Lstat, ReadDir and Open by path and compares identities
  // around them, which narrows the window a swap has but cannot close it.
  virtual std::unique_ptr<Walk> NewWalk(const std::string& root);

  // ---- Built on the primitives ----

  // Replaces `path` whole: writes `data` to a temporary file beside it,
  // flushes it to disk, closes it, then replaces the old file in the order the
  // options name, and makes the folder entry durable. On failure the
  // temporary is removed and the old file is untouched, unless the failure
  // came after its removal (kRemoveThenRename only).
  Error WriteStateFile(const std::string& path, std::string_view data, const StateFileOptions& opts = {});

  // Creates `path` and its missing parents with `perm`; an existing folder is
  // fine, an existing non-folder is "mkdir %s: not a directory".
  Error MkdirAll(const std::string& path, uint32_t perm);

  // Copies the regular file `src` to `dst` (created or emptied, `perm` for a
  // new file). The source is opened first, so a source that cannot be read
  // never empties the destination; a source that is not a regular file is
  // refused before anything is written. `failed` (when given) names the step
  // that failed.
  Error CopyFile(const std::string& src, const std::string& dst, uint32_t perm, CopyStep* failed = nullptr);

  // Temporaries a replacement of `path` left behind (a crash before the
  // rename): the paths of "<base>.tmpXXXXXX" beside it, in ascending order.
  Result<std::vector<std::string>> StaleTemporaries(const std::string& path);
  // Removes them; the first failure is returned, the others are still tried.
  Error RemoveStaleTemporaries(const std::string& path);
  // Settles what a crash in the middle of a replacement of `path` left. When
  // `path` is missing and a temporary holds content that `complete` accepts
  // (read whole, at most `maxSize` bytes), the newest such temporary is renamed
  // into place: a complete temporary was synced before the old file could have
  // been removed. Every other temporary is removed. True when one was
  // recovered. Failures only leave temporaries behind for the next time.
  bool SettleStateFile(const std::string& path, size_t maxSize,
                       const std::function<bool(std::string_view)>& complete);
};

// The process's real file system.
FileSystem& Default();

// The folder part of `path` ("." without one, "/" for a root entry).
std::string ParentOf(const std::string& path);

}  // namespace ridover::fs
