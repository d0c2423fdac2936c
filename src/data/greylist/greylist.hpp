#pragma once
// The selection tree (greylist): which folders and files of a repository are
// backed up, its JSON form, its text rendering and the record pushed to the
// management service.
//
// Siblings nest through `Next`, so a folder of a million selected entries is a
// chain a million links long. Nothing here recurses over the tree: the
// destructor, copy, comparison, rendering, encoding and decoding all walk it
// with loops and explicit stacks.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ridover::greylist {

// One selection node. Wholly selected: ScanFolder true, no children. Partly
// selected: ScanFolder false, children listed. Deselected: ScanFolder false,
// no children. Children are expected in ascending byte order of Name.
struct GreyList {
  std::string Name;
  std::unique_ptr<GreyList> Next;          // next sibling
  std::unique_ptr<GreyList> SubTreesRoot;  // first child
  bool ScanFolder = false;

  GreyList() = default;
  GreyList(std::string name, bool scanFolder) : Name(std::move(name)), ScanFolder(scanFolder) {}
  GreyList(GreyList&&) noexcept = default;
  GreyList& operator=(GreyList&&) noexcept = default;
  GreyList(const GreyList&) = delete;
  GreyList& operator=(const GreyList&) = delete;
  ~GreyList();

  // A deep copy of this node with everything reachable from it.
  std::unique_ptr<GreyList> Clone() const;

  // The log rendering: one "%s%s (%v)\n" line per node, indented by one tab
  // per level, a node's children before its next sibling.
  std::string String() const;
};

// Same names, flags and shape, node for node.
bool Equal(const GreyList* a, const GreyList* b);

// The JSON form of `node` and everything reachable from it: one object per node
// with "name", "next", "subtree", "scanfolder" in that order, absent links as
// null. Bytes of a name that are not valid UTF-8 are written as U+FFFD.
std::string Encode(const GreyList& node);

// Decodes the JSON form (the stored selection file, or a selection from the
// control API) into a tree, checking only its shape: the text must be one JSON
// object; "name" must be a string, "scanfolder" a boolean, "next" and "subtree"
// objects (any of them may be null or missing); other keys are ignored; a key
// given twice in one object is refused. Does not look at the names: see
// Validate.
Result<std::unique_ptr<GreyList>> Decode(std::string_view json);

// The longest name accepted for a node below the root: a file name of 255
// UTF-16 units takes at most 765 bytes of UTF-8.
inline constexpr size_t kMaxNameBytes = 765;
// The longest root path accepted: a long Windows path of 32,767 UTF-16 units.
inline constexpr size_t kMaxRootBytes = 32767 * 3;

// Checks that a selection can be walked safely: the root names a non-empty path
// without NUL and has no sibling; every other node names exactly one path
// element (not empty, not "." or "..", no "/", "\", or NUL); every name is
// valid UTF-8 and within the limits above.
Error Validate(const GreyList& root);

// Decode followed by Validate: the one entry point for a selection that comes
// from outside (the control API, the stored file). With `rootPath`, the root
// must also name exactly that path: the size of a selection is computed by
// listing the root's Name, so a root naming another folder would walk there.
Result<std::unique_ptr<GreyList>> ParseSelection(std::string_view json,
                                                 std::optional<std::string_view> rootPath = std::nullopt);

// A point in time with microseconds, wide enough for the zero time (00:00:00
// UTC on 1 January of year 1).
using Time = std::chrono::sys_time<std::chrono::microseconds>;
inline constexpr Time kZeroTime{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};

// RFC 3339 in UTC with the fraction trimmed of trailing zeros:
// "0001-01-01T00:00:00Z" for the zero time.
std::string FormatRFC3339(Time t);

// The selection as pushed to the management service.
struct RepositoryGreyList {
  std::string RepoId;
  std::shared_ptr<const greylist::GreyList> GreyList;
  int64_t Size = 0;
  Time Created = kZeroTime;
};

// {"repoid":...,"greylist":...,"size":...,"created":...}; an absent selection
// is written as null.
std::string Encode(const RepositoryGreyList& record);

}  // namespace ridover::greylist
