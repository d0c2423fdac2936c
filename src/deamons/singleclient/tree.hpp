#pragma once
// The backup tree: what the client has already sent, one node per folder or
// file, and its file ".tree.gob".
//
// A folder can hold a million entries and a path can nest thousands of folders
// deep, so nothing here recurses: the destructor, the invalidation, the
// encoder and the decoder all walk with loops and explicit stacks.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "utils/fs/filesystem.hpp"

namespace ridover::singleclient {

// The time invalidation stores: the earliest representable instant, so that no
// file's modification time (not even one at 1970-01-01, which archives and
// reproducible builds produce) ever equals it.
inline constexpr TimePoint kZeroTime = TimePoint::min();

// A modification time as the tree keeps it: the instant, to the nanosecond,
// and the zone offset it was recorded with. Two times are equal when they name
// the same instant, whatever their offsets, so a node compares directly with a
// file's TimePoint.
struct TreeTime {
  TimePoint When = kZeroTime;
  int32_t Offset = 0;  // seconds east of UTC

  TreeTime() = default;
  TreeTime(TimePoint when, int32_t offset = 0) : When(when), Offset(offset) {}  // NOLINT: a TimePoint is a time

  bool IsZero() const { return When == kZeroTime; }
  friend bool operator==(const TreeTime& a, const TreeTime& b) { return a.When == b.When; }
  friend bool operator==(const TreeTime& a, TimePoint b) { return a.When == b; }
};

// A node's size that is not known: it compares as unchanged with any size.
inline constexpr int64_t kUnknownSize = -1;

// One node. Children form a singly linked list through `Next`, starting at the
// parent's `SubTreesRoot`, in ascending byte order of `Name`, so a walk merges
// them with a sorted folder listing in one pass. A walk that keeps a
// `std::unique_ptr<Tree>*` to the link it stands on (the parent's
// `SubTreesRoot`, then each `Next`) inserts before the cursor with
// `n->Next = std::move(*link); *link = std::move(n);` and unlinks the cursor
// with `*link = std::move((*link)->Next);`, which frees the node and its
// subtree.
struct Tree {
  std::string Name;
  TreeTime Modification;
  // The file's size when it was sent; kUnknownSize for a folder and for a
  // node read from a tree file written before sizes were kept.
  int64_t Size = kUnknownSize;
  std::unique_ptr<Tree> Next;
  std::unique_ptr<Tree> SubTreesRoot;
  bool Recurse = false;
  bool ReadFolder = false;

  Tree() = default;
  explicit Tree(std::string name, TreeTime modification = {})
      : Name(std::move(name)), Modification(modification) {}
  Tree(Tree&&) = default;
  Tree& operator=(Tree&&) = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  // Frees every node reachable from this one without recursing.
  ~Tree();

  // Clears `Modification` here and in every node reachable through `Next` and
  // `SubTreesRoot`, so the next walk sends every file again.
  void invalidateTree();

  // Whether the file listed as `e` is the one this node recorded: the same
  // modification time and, when the node knows it, the same size. A tool that
  // puts an old time back over new content (copies and archives that keep
  // times) still changes the size most of the time.
  bool SameFile(const fs::FileStat& e) const { return Modification == e.ModTime && (Size < 0 || Size == e.Size); }
  // Records the file `st` as sent, read up to `readAt` (the wall clock's time
  // when its reading began). A modification time within kTimeTrustMargin of
  // that moment is not recorded: a write in the same tick of the file
  // system's clock (two seconds on FAT, one on many shares) would keep it,
  // and the change would never be seen. The next scan reads the file again.
  void RecordFile(const fs::FileStat& st, TimePoint readAt);
};

// How close to the moment a file was read its modification time may lie
// before it is not trusted to tell a later change.
inline constexpr auto kTimeTrustMargin = std::chrono::seconds(2);

// Names the tree file's decoder refuses; every decoding error wraps it.
extern const Error errBadTreeFile;

// Largest tree file LoadTree reads (a million nodes take about 40 MB).
inline constexpr size_t kMaxTreeFileSize = size_t{1} << 30;

// The tree file's encoding of `root` and everything reachable from it, handed
// to `sink` in pieces of about `chunk` bytes; the first error of `sink` stops
// the encoding and is returned.
Error EncodeTree(const Tree& root, const std::function<Error(std::string_view)>& sink, size_t chunk = 1 << 20);
// The whole encoding in one string.
std::string EncodeTree(const Tree& root);
// Decodes exactly one tree record that fills `data`. Whatever `data` claims,
// what is allocated stays proportional to its size.
Result<std::unique_ptr<Tree>> DecodeTree(std::string_view data);

// Writes `root` to `path` through "<path>.tmp": create, write, sync, close,
// remove the old file, rename. Every failure is logged at error level and the
// save stops there; the previous file (or, after the removal, the ".tmp" file)
// still holds the last good tree. Runs under `saveTreeLock`; once the new file
// is in place it calls `onSaved` (still under the lock), where the client
// resets its change count and empties and saves its pending paths. True when
// the new file is in place.
bool SaveTree(fs::FileSystem& files, std::mutex& saveTreeLock, const std::string& path, const Tree& root,
              const std::function<void()>& onSaved = {});

// Reads the tree saved at `path`. Errors (missing file, unreadable, corrupt)
// are returned, not logged: the caller starts from a new root.
Result<std::unique_ptr<Tree>> LoadTree(fs::FileSystem& files, const std::string& path);

}  // namespace ridover::singleclient
