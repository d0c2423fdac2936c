// The walk on POSIX systems: every step is taken relative to the open handle
// of the folder that listed it, and never through a link, so a name swapped
// after its listing cannot lead the walk out of its tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.hpp"
#include "log/log.hpp"
#include "utils/fs/posix_internal.hpp"
#include "utils/fs/walk_posix.hpp"

namespace ridover::fs {
namespace {

void closeHandle(intptr_t h) { ::close(static_cast<int>(h)); }

class PosixWalk final : public Walk {
 public:
  explicit PosixWalk(std::string root) : Walk(std::move(root)) {}
  ~PosixWalk() override { dropAbove(std::nullopt, closeHandle); }

  Result<std::vector<FileStat>> ReadDir(const std::string& dirname, std::optional<Listing> earlier) override {
    if (dirname.find('\0') != std::string::npos) return Fail(Errno(EINVAL));
    int fd = -1;
    if (dirname == root_) {
      dropAbove(std::nullopt, closeHandle);
      // The root is trusted as configured, links on the way included.
      fd = ::open(dirname.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return Fail(Errno(errno));
      struct stat st {};
      if (earlier && ::fstat(fd, &st) == 0) {
        if (auto kept = unchanged(posix::toFileStat("", st), earlier)) return keep(dirname, std::move(*kept), fd);
      }
    } else {
      std::string base;
      const auto level = levelOf(dirname, &base);
      if (!level) return Fail(ErrNotWalked);
      const FileStat* listed = entryOf(*level, base);
      if (!listed) return Fail(ErrNotWalked);
      const FileStat expected = *listed;
      dropAbove(level, closeHandle);
      fd = ::openat(static_cast<int>(levels_[*level].handle), base.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        // A link gives ELOOP; a file where the folder was, ENOTDIR.
        if (errno == ELOOP || errno == ENOTDIR) return Fail(ErrReplaced);
        return Fail(Errno(errno));
      }
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return Fail(Errno(e));
      }
      const FileStat now = posix::toFileStat("", st);
      if (!now.SameObject(expected)) {
        ::close(fd);
        return Fail(ErrReplaced);
      }
      if (auto kept = unchanged(now, earlier)) return keep(dirname, std::move(*kept), fd);
    }
    auto entries = posix::listFolder(fd);
    if (!entries) {
      ::close(fd);
      return entries;
    }
    return keep(dirname, std::move(*entries), fd);
  }

  Result<FileStat> Stat(const std::string& name) override {
    std::string base;
    const auto level = levelOf(name, &base);
    if (!level) return Fail(ErrNotWalked);
    struct stat st {};
    if (::fstatat(static_cast<int>(levels_[*level].handle), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return Fail(Errno(errno));
    FileStat out = posix::toFileStat(base, st);
    // An inode freed by a removal can come back at once as the link put in
    // its place: the kind of object must match as well.
    if (const FileStat* listed = entryOf(*level, base); listed && (!out.SameObject(*listed) || out.Mode != listed->Mode))
      return Fail(ErrReplaced);
    return out;
  }

  Result<File> Open(const std::string& name) override {
    Error err = open(name);
    if (err) {
      log::Technical("Error opening file %s for reading: %v", name, err);
      return Fail(err);
    }
    return File(name, opened_);
  }

 private:
  std::vector<FileStat> keep(const std::string& dirname, std::vector<FileStat> entries, int fd) {
    levels_.push_back(Level{dirname, entries, fd});
    return entries;
  }

  Error open(const std::string& name) {
    std::string base;
    const auto level = levelOf(name, &base);
    if (!level) return ErrNotWalked;
    const FileStat* listed = entryOf(*level, base);
    if (!listed) return ErrNotWalked;
    // Non-blocking: a named pipe put in the file's place must not stall us.
    const int fd = ::openat(static_cast<int>(levels_[*level].handle), base.c_str(),
                            O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return errno == ELOOP ? ErrReplaced : Errno(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int e = errno;
      ::close(fd);
      return Errno(e);
    }
    if (!S_ISREG(st.st_mode) || !posix::toFileStat(base, st).SameObject(*listed)) {
      ::close(fd);
      return ErrReplaced;
    }
    if (posix::heldExclusively(fd)) {
      ::close(fd);
      return ErrSharingViolation;
    }
    opened_ = fd;
    return {};
  }

  int opened_ = -1;
};

}  // namespace

std::unique_ptr<Walk> NewPosixWalk(const std::string& root) { return std::make_unique<PosixWalk>(root); }

}  // namespace ridover::fs
