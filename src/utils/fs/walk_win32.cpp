// The walk on Windows. A folder is opened without following a link at its
// end, checked to be the very folder its parent listed (volume and file
// index), and listed through that handle, so its entries are those of the
// object checked. Files are opened the same way and checked on the handle
// before anything is read. A path's earlier elements are still followed by
// the system, junctions included; the identity checks are what make a
// folder swapped for a junction to elsewhere lead to a refusal, never to
// another tree's files.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "utils/fs/walk_win32.hpp"
#include "utils/fs/win32_internal.hpp"

namespace ridover::fs {
namespace {

void noHandle(intptr_t) {}

// `now` is not what `listed` described: another kind, a link, or another
// object with the same name.
bool replaced(const FileStat& now, const FileStat& listed) {
  return now.Mode != listed.Mode || (now.HasIdentity() && listed.HasIdentity() && !now.SameObject(listed));
}

class Win32Walk final : public Walk {
 public:
  explicit Win32Walk(std::string root) : Walk(std::move(root)) {}

  Result<std::vector<FileStat>> ReadDir(const std::string& dirname, std::optional<Listing> earlier) override {
    std::optional<FileStat> listed;
    if (dirname == root_) {
      dropAbove(std::nullopt, noHandle);
    } else {
      std::string base;
      const auto level = levelOf(dirname, &base);
      if (!level) return Fail(ErrNotWalked);
      const FileStat* e = entryOf(*level, base);
      if (!e) return Fail(ErrNotWalked);
      listed = *e;
      dropAbove(level, noHandle);
    }
    // The root is trusted as configured, a link to it included.
    win32::FolderHandle folder;
    auto now = win32::OpenForListing(dirname, !listed, folder);
    if (!now) return Fail(now.error());
    if (listed && (!listed->IsDir() || replaced(*now, *listed))) return Fail(ErrReplaced);
    if (!now->IsDir()) return Fail(SystemError(ERROR_DIRECTORY));
    if (auto kept = unchanged(*now, earlier)) {
      levels_.push_back(Level{dirname, *kept});
      return std::move(*kept);
    }
    auto entries = win32::ListFolder(folder.get(), now->Volume);
    if (!entries) return entries;
    levels_.push_back(Level{dirname, *entries});
    return entries;
  }

  Result<FileStat> Stat(const std::string& name) override {
    std::string base;
    const auto level = levelOf(name, &base);
    if (!level) return Fail(ErrNotWalked);
    auto st = Lstat(name);
    if (!st) return st;
    if (const FileStat* e = entryOf(*level, base); e && replaced(*st, *e)) return Fail(ErrReplaced);
    return st;
  }

  Result<File> Open(const std::string& name) override {
    std::string base;
    const auto level = levelOf(name, &base);
    if (!level) return Fail(ErrNotWalked);
    const FileStat* e = entryOf(*level, base);
    if (!e) return Fail(ErrNotWalked);
    return OpenListed(name, *e);
  }
};

}  // namespace

std::unique_ptr<Walk> NewWin32Walk(const std::string& root) { return std::make_unique<Win32Walk>(root); }

}  // namespace ridover::fs
