/*
 * Implements the file system's shared helpers on top of its own virtual operations, so any
 * wrapper's faults apply to every step they take. State files are replaced by writing and syncing
 * a temporary "<name>.tmp" plus six characters, then renaming it over the name; StaleTemporaries
 * finds such leftovers, and SettleStateFile recovers the newest complete one when the name itself
 * is missing. A walk records each folder listing as a level from the root down, and later steps
 * are accepted only for names listed in a recorded level. The default PathWalk also compares each
 * object's identity with its listing before and after use, failing with ErrReplaced when the
 * object changed.
 */
#include "utils/fs/filesystem.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/format.hpp"

namespace ridover::fs {
namespace {

constexpr std::string_view kTempInfix = ".tmp";
// mkstemp's six replaced characters.
constexpr size_t kTempRandom = 6;

std::string baseOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joinPath(const std::string& folder, const std::string& name) {
  // "." folders give bare names, so StaleTemporaries("state") returns "state.tmpAb12Cd", not
  // "./state.tmpAb12Cd".
  if (folder == ".") return name;
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Matches only base + ".tmp" + six letters or digits, so "state.tmp" or "state.tmpAb12Cd.bak" do
// not count.
bool isTempName(std::string_view name, std::string_view base) {
  if (name.size() != base.size() + kTempInfix.size() + kTempRandom) return false;
  if (!name.starts_with(base) || name.substr(base.size(), kTempInfix.size()) != kTempInfix) return false;
  return std::all_of(name.end() - kTempRandom, name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

}  // namespace

const Error ErrFileTooLarge = Error::New("file larger than allowed");
const Error ErrNotRegular = Error::New("not a regular file");

// "a/b" gives "a", "/a" gives "/", and "a" gives ".".
std::string ParentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error FileSystem::WriteStateFile(const std::string& path, std::string_view data, const StateFileOptions& opts) {
  // The temporary lives beside path, so the final rename stays within one folder.
  auto tmp = NewTempFile(path, opts.perm);
  if (!tmp) return tmp.error();
  const std::string tmpName = (*tmp)->Name();
  // Every failing step removes the temporary; after a crash that Remove fails too and the
  // temporary stays on disk.
  auto fail = [&](Error err) {
    (void)Remove(tmpName);
    return err;
  };
  if (Error err = (*tmp)->Append(data)) return fail(err);
  if (Error err = (*tmp)->Sync()) return fail(err);
  if (Error err = (*tmp)->Close()) return fail(err);
  // The handle is released before the rename, since an open file may not be renamed on some
  // platforms.
  tmp->reset();
  if (opts.order == ReplaceOrder::kRemoveThenRename) {
    // A missing old file is not an error here: the first write of a state file has nothing to
    // remove.
    if (Error err = Remove(path); err && !IsNotExist(err)) return fail(err);
  }
  if (Error err = Rename(tmpName, path)) return fail(err);
  // The content is safe already; only the durability of the new name could be
  // lost, and the next replacement tries again.
  (void)SyncFolder(ParentOf(path));
  return {};
}

// An existing directory succeeds at once; an existing non-directory fails without creating
// anything.
Error FileSystem::MkdirAll(const std::string& path, uint32_t perm) {
  if (auto st = Stat(path)) {
    if (st->IsDir()) return {};
    return NewError("mkdir %s: not a directory", path);
  }
  // Creates each prefix ending before a '/' or at the end: "/a/b" makes "/a" then "/a/b", and
  // "a//b" skips the empty step between the two slashes.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos < path.size() && path[pos] != '/') continue;
    if (path[pos - 1] == '/') continue;  // repeated separators
    const std::string prefix = path.substr(0, pos);
    const Error err = Mkdir(prefix, perm);
    if (!err) continue;
    // EEXIST is accepted only when the prefix turns out to be a directory, which covers another
    // process creating it meanwhile.
    if (!Is(err, Errno(EEXIST))) return err;
    auto st = Stat(prefix);
    if (st && st->IsDir()) continue;
    return NewError("mkdir %s: not a directory", prefix);
  }
  return {};
}

// failed, when given, tells the caller which step broke: opening the source, creating the
// destination, or copying the content.
Error FileSystem::CopyFile(const std::string& src, const std::string& dst, uint32_t perm, CopyStep* failed) {
  auto note = [&](CopyStep step, Error err) {
    if (failed) *failed = step;
    return err;
  };
  auto in = Open(src);
  if (!in) return note(CopyStep::kSource, NewError("open %s: %v", src, in.error()));
  auto out = NewWritableFile(dst, perm);
  if (!out) return note(CopyStep::kDestination, out.error());
  // A named pipe or a device would copy as an empty or an endless file; only
  // regular content is copied.
  auto st = in->Stat();
  if (!st) return note(CopyStep::kContent, NewError("read %s: %v", src, st.error()));
  if (!st->IsRegular() && !st->IsDir()) return note(CopyStep::kContent, NewError("read %s: %v", src, ErrNotRegular));
  std::array<char, 65536> buf;
  for (;;) {
    auto n = in->Read(buf);
    if (!n) return note(CopyStep::kContent, NewError("read %s: %v", src, n.error()));
    // A read of zero bytes marks the end of the source.
    if (*n == 0) break;
    if (Error err = (*out)->Append(std::string_view(buf.data(), *n))) return note(CopyStep::kContent, err);
  }
  if (Error err = (*out)->Close()) return note(CopyStep::kContent, err);
  return {};
}

// Only names directly in the path's folder are looked at, and folders are skipped even when their
// names match.
Result<std::vector<std::string>> FileSystem::StaleTemporaries(const std::string& path) {
  const std::string folder = ParentOf(path);
  const std::string base = baseOf(path);
  auto entries = ReadDir(folder);
  if (!entries) return Fail(NewError("open %s: %v", folder, entries.error()));
  std::vector<std::string> out;
  for (const auto& e : *entries) {  // already in ascending order
    if (!e.IsDir() && isTempName(e.Name, base)) out.push_back(joinPath(folder, e.Name));
  }
  return out;
}

// Tries every temporary even after a failure and returns the first error met.
Error FileSystem::RemoveStaleTemporaries(const std::string& path) {
  auto stale = StaleTemporaries(path);
  if (!stale) return stale.error();
  Error first;
  for (const auto& p : *stale) {
    if (Error err = Remove(p); err && !first) first = err;
  }
  return first;
}

// Returns true only when a temporary was renamed into place. Recovery is tried only when path does
// not exist; if it exists, or Lstat fails for another reason, every temporary is removed.
bool FileSystem::SettleStateFile(const std::string& path, size_t maxSize,
                                 const std::function<bool(std::string_view)>& complete) {
  auto stale = StaleTemporaries(path);
  if (!stale || stale->empty()) return false;
  std::string recovered;
  auto current = Lstat(path);
  if (!current && IsNotExist(current.error())) {
    std::vector<std::pair<TimePoint, std::string>> candidates;
    for (const auto& p : *stale) {
      if (auto st = Lstat(p); st && st->IsRegular()) candidates.emplace_back(st->ModTime, p);
    }
    // Ties on ModTime fall back to the larger name, since pairs compare element by element.
    std::sort(candidates.begin(), candidates.end(), std::greater<>());  // newest first
    for (const auto& [when, p] : candidates) {
      auto data = ReadFile(p, maxSize);
      // complete decides whether a temporary holds a whole state; rejected or unreadable ones fall
      // through to the next older one.
      if (!data || !complete(*data)) continue;
      if (Rename(p, path)) continue;
      (void)SyncFolder(ParentOf(path));
      recovered = p;
      break;
    }
  }
  // Runs whether or not one was recovered, so afterwards no temporary other than the renamed one
  // is left for the next call.
  for (const auto& p : *stale) {
    if (p != recovered) (void)Remove(p);
  }
  return !recovered.empty();
}

}  // namespace ridover::fs

namespace ridover::fs {

const Error ErrNotWalked = Error::New("not reached through the walk's listings");

// Searches from the deepest level up and accepts only a direct child: folder "/d" with "/d/x"
// gives level "/d" and base "x", while "/d/x/y" matches no level; a folder ending in '/', such as
// "/", is not given a second separator.
std::optional<size_t> Walk::levelOf(const std::string& name, std::string* base) const {
  for (size_t i = levels_.size(); i-- > 0;) {
    const std::string& folder = levels_[i].path;
    const bool sep = !folder.empty() && folder.back() == '/';
    const size_t cut = folder.size() + (sep ? 0 : 1);
    if (name.size() <= cut || name.compare(0, folder.size(), folder) != 0) continue;
    if (!sep && name[folder.size()] != '/') continue;
    if (name.find('/', cut) != std::string::npos) continue;
    *base = name.substr(cut);
    return i;
  }
  return std::nullopt;
}

// Binary search, so each level's entries must be sorted by Name, as ReadDir returns them.
const FileStat* Walk::entryOf(size_t level, const std::string& base) const {
  const auto& entries = levels_[level].entries;
  const auto it = std::lower_bound(entries.begin(), entries.end(), base,
                                   [](const FileStat& e, const std::string& n) { return e.Name < n; });
  return it != entries.end() && it->Name == base ? &*it : nullptr;
}

// Reuses an earlier listing only when the folder is still the same directory object with the same
// ModTime; the entries are moved out of earlier.
std::optional<std::vector<FileStat>> Walk::unchanged(const FileStat& now, std::optional<Listing>& earlier) {
  if (!earlier || !now.IsDir() || !earlier->folder.IsDir() || !now.HasIdentity() ||
      !now.SameObject(earlier->folder) || now.ModTime != earlier->folder.ModTime)
    return std::nullopt;
  return std::move(earlier->entries);
}

// Keeps levels 0 to level, or none when level is empty, releasing each dropped handle that is
// valid.
void Walk::dropAbove(std::optional<size_t> level, const std::function<void(intptr_t)>& release) {
  const size_t keep = level ? *level + 1 : 0;
  while (levels_.size() > keep) {
    if (levels_.back().handle != File::kInvalidHandle) release(levels_.back().handle);
    levels_.pop_back();
  }
}

std::optional<FileStat> Walk::Listed(const std::string& name) const {
  std::string base;
  const auto level = levelOf(name, &base);
  if (!level) return std::nullopt;
  const FileStat* e = entryOf(*level, base);
  if (!e) return std::nullopt;
  return *e;
}

namespace {

// The walk of a file system that offers no handles of its own: every step goes
// by path through that file system (so a wrapper's faults apply), with the
// identity compared against the listing before and after.
class PathWalk final : public Walk {
 public:
  PathWalk(FileSystem& files, std::string root) : Walk(std::move(root)), files_(files) {}

  // dirname must be the root or a folder listed in a recorded level; reading it drops every deeper
  // level.
  Result<std::vector<FileStat>> ReadDir(const std::string& dirname, std::optional<Listing> earlier) override {
    std::optional<FileStat> listed;
    if (dirname == root_) {
      dropAbove(std::nullopt, [](intptr_t) {});
    } else {
      std::string base;
      const auto level = levelOf(dirname, &base);
      if (!level) return Fail(ErrNotWalked);
      const FileStat* e = entryOf(*level, base);
      if (!e) return Fail(ErrNotWalked);
      listed = *e;
      dropAbove(level, [](intptr_t) {});
    }
    if (listed) {
      // Checked before listing, so a folder swapped for a link or another object since its parent
      // was listed is refused.
      auto now = same(dirname, *listed);
      if (!now) return Fail(now.error());
      if (auto kept = unchanged(*now, earlier)) {
        levels_.push_back(Level{dirname, *kept});
        return std::move(*kept);
      }
    } else if (earlier) {
      // The root is trusted as given, links on the way included.
      if (auto now = files_.Stat(dirname)) {
        if (auto kept = unchanged(*now, earlier)) {
          levels_.push_back(Level{dirname, *kept});
          return std::move(*kept);
        }
      }
    }
    auto entries = files_.ReadDir(dirname);
    if (!entries) return entries;
    if (listed) {
      // Checked again after listing, so a swap during the read is also caught.
      if (auto now = same(dirname, *listed); !now) return Fail(now.error());
    }
    levels_.push_back(Level{dirname, *entries});
    return entries;
  }

  Result<FileStat> Stat(const std::string& name) override {
    std::string base;
    const auto level = levelOf(name, &base);
    if (!level) return Fail(ErrNotWalked);
    // Lstat, so a link in the listed folder is described, not followed.
    auto st = files_.Lstat(name);
    if (!st) return st;
    const FileStat* e = entryOf(*level, base);
    // When the name was not in the listing, the status is returned without comparison.
    if (e && (st->Mode != e->Mode || (st->HasIdentity() && e->HasIdentity() && !st->SameObject(*e))))
      return Fail(ErrReplaced);
    return st;
  }

  Result<File> Open(const std::string& name) override {
    std::string base;
    const auto level = levelOf(name, &base);
    if (!level) return Fail(ErrNotWalked);
    const FileStat* e = entryOf(*level, base);
    if (!e) return Fail(ErrNotWalked);
    if (auto now = same(name, *e); !now) return Fail(now.error());
    auto file = files_.Open(name);
    if (!file) return file;
    auto st = file->Stat();
    if (!st) return Fail(st.error());
    // The opened object is compared again because the name may have changed between the Lstat and
    // the Open.
    if (!st->IsRegular() || (st->HasIdentity() && e->HasIdentity() && !st->SameObject(*e))) return Fail(ErrReplaced);
    return file;
  }

 private:
  // The name still leads, without a link, to the object listed: its status.
  Result<FileStat> same(const std::string& name, const FileStat& listed) {
    auto st = files_.Lstat(name);
    if (!st) return st;
    if (st->IsSymlink() || st->IsDir() != listed.IsDir()) return Fail(ErrReplaced);
    if (st->HasIdentity() && listed.HasIdentity() && !st->SameObject(listed)) return Fail(ErrReplaced);
    return st;
  }

  FileSystem& files_;
};

}  // namespace

// Bound to this file system through a reference, so walk steps go through its virtual operations.
std::unique_ptr<Walk> FileSystem::NewWalk(const std::string& root) { return std::make_unique<PathWalk>(*this, root); }

}  // namespace ridover::fs
