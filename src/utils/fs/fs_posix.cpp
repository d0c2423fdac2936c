// The file access layer on POSIX systems. Paths are native here: the Windows
// long-path mapping has no counterpart, so names go to the system unchanged.
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/format.hpp"
#include "log/log.hpp"
#include "utils/fs/fs.hpp"
#include "utils/fs/names.hpp"
#include "utils/fs/posix_internal.hpp"
#include "utils/fs/snapshot_roots.hpp"

namespace ridover::fs {
namespace {

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Base name as the system would name the file: the last element, trailing
// slashes ignored; "/" for the root and "." for an empty path.
std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

uint32_t modeOf(mode_t m) {
  if (S_ISDIR(m)) return kModeDir;
  if (S_ISLNK(m)) return kModeSymlink;
  if (S_ISCHR(m) || S_ISBLK(m)) return kModeDevice;
  if (S_ISFIFO(m)) return kModeNamedPipe;
  if (S_ISSOCK(m)) return kModeSocket;
  return 0;
}

// A file system may hold times before 1677 or after 2262, beyond the time
// point's range: they become its ends instead of overflowing.
TimePoint fromTimespec(const struct timespec& t) {
  using Duration = TimePoint::duration;
  constexpr auto kMaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
  constexpr auto kMinSeconds = std::chrono::duration_cast<std::chrono::seconds>(Duration::min()).count();
  // The last whole second may not hold its nanoseconds: it is clamped too.
  if (t.tv_sec >= kMaxSeconds) return TimePoint::max();
  if (t.tv_sec < kMinSeconds) return TimePoint::min();
  return TimePoint(std::chrono::duration_cast<Duration>(std::chrono::seconds(t.tv_sec) +
                                                        std::chrono::nanoseconds(t.tv_nsec)));
}

}  // namespace

FileStat posix::toFileStat(std::string name, const struct stat& st) {
  FileStat out;
  out.Name = std::move(name);
  out.Size = static_cast<int64_t>(st.st_size);
  out.ModTime = fromTimespec(st.st_mtim);
  out.Mode = modeOf(st.st_mode);
  out.Perm = static_cast<uint32_t>(st.st_mode & 07777);
  out.Volume = static_cast<uint64_t>(st.st_dev);
  out.Index = static_cast<uint64_t>(st.st_ino);
  return out;
}

// True when another owner holds a write lock over the whole file, the POSIX
// form of "opened without sharing". Byte-range locks (databases lock a few
// bytes while they write) do not count, just as byte-range locks on Windows do
// not stop a shared open. A file system without lock support counts as free.
bool posix::heldExclusively(int fd) {
  struct flock lk {};
  lk.l_type = F_RDLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 0;
  if (::fcntl(fd, F_OFD_GETLK, &lk) != 0) return false;
  // A conflicting whole-file write lock is the only lock its owner can hold,
  // so it is the one reported.
  return lk.l_type == F_WRLCK && lk.l_start == 0 && lk.l_len == 0;
}

namespace {

// A file read through a snapshot root is cloned, where the file system can
// share extents (XFS with reflink, btrfs), into an unnamed file beside it: the
// clone is a point-in-time copy that writers of the original cannot tear, and
// it vanishes with its last handle. Elsewhere the caller reads the live file.
int frozenCopy(const std::string& name, int source) {
  struct stat st {};
  if (::fstat(source, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  const std::string_view view(name);
  const size_t slash = view.rfind('/');
  const std::string dir = slash == std::string_view::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  const int copy = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (copy < 0) return -1;
  if (::ioctl(copy, FICLONE, source) != 0) {
    ::close(copy);
    return -1;
  }
  return copy;
}

}  // namespace

using posix::heldExclusively;
using posix::toFileStat;

Error Errno(int code) { return SystemError(code); }

const Error ErrSharingViolation =
    Error::New("The process cannot access the file because it is being used by another process.");

bool IsPermission(const Error& err) { return Is(err, Errno(EACCES)) || Is(err, Errno(EPERM)); }

bool IsNotExist(const Error& err) { return Is(err, Errno(ENOENT)) || Is(err, Errno(ENOTDIR)); }

namespace {

// The open behind Open and OpenListed. With `listed`, the last element of the
// name is not followed when it is a link, and the handle must be the listed
// regular file: checked before a snapshot copy is made, since the copy is an
// object of its own.
FileHandler openHandle(const std::string& name, const FileStat* listed) {
  if (name.empty()) return {File::kInvalidHandle, Errno(ENOENT)};
  if (hasNul(name)) return {File::kInvalidHandle, Errno(EINVAL)};
  // Non-blocking so that a named pipe without a writer cannot stall the caller;
  // reads of regular files and folders are unaffected.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (listed ? O_NOFOLLOW : 0);
  const int fd = ::open(name.c_str(), flags);
  if (fd < 0) return {File::kInvalidHandle, listed && errno == ELOOP ? ErrReplaced : Errno(errno)};
  if (listed) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int e = errno;
      ::close(fd);
      return {File::kInvalidHandle, Errno(e)};
    }
    if (!S_ISREG(st.st_mode) || !toFileStat("", st).SameObject(*listed)) {
      ::close(fd);
      return {File::kInvalidHandle, ErrReplaced};
    }
  }
  if (UnderSnapshotRoot(name)) {
    const int copy = frozenCopy(name, fd);
    if (copy >= 0) {
      ::close(fd);
      return {copy, Error(), true};
    }
    return {fd, Error()};
  }
  if (heldExclusively(fd)) {
    ::close(fd);
    return {File::kInvalidHandle, ErrSharingViolation};
  }
  return {fd, Error()};
}

}  // namespace

FileHandler getFileHandler(const std::string& name, int mode, uint32_t perm) { return openHandle(name, nullptr); }

Result<File> Open(const std::string& name) {
  FileHandler h = openHandle(name, nullptr);
  if (h.err) {
    log::Technical("Error opening file %s for reading: %v", name, h.err);
    return Fail(h.err);
  }
  return File(name, h.handle, h.frozen);
}

Error MakeTreePrivate(const std::string&) { return {}; }

Result<File> OpenListed(const std::string& name, const FileStat& listed) {
  FileHandler h = openHandle(name, &listed);
  if (h.err) {
    log::Technical("Error opening file %s for reading: %v", name, h.err);
    return Fail(h.err);
  }
  return File(name, h.handle, h.frozen);
}

Result<FileStat> Stat(const std::string& name) {
  if (hasNul(name)) return Fail(Errno(EINVAL));
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return Fail(Errno(errno));
  return toFileStat(baseName(name), st);
}

Result<FileStat> Lstat(const std::string& name) {
  if (hasNul(name)) return Fail(Errno(EINVAL));
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) return Fail(Errno(errno));
  return toFileStat(baseName(name), st);
}

Result<std::vector<FileStat>> ReadDir(const std::string& dirname) {
  if (hasNul(dirname)) return Fail(Errno(EINVAL));
  const int dfd = ::open(dirname.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(Errno(errno));
  auto entries = posix::listFolder(dfd);
  ::close(dfd);
  return entries;
}

Result<std::vector<FileStat>> posix::listFolder(int folder) {
  // The stream gets a descriptor of its own, so the caller's stays open.
  const int dfd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (dfd < 0) return Fail(Errno(errno));
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    const int e = errno;
    ::close(dfd);
    return Fail(Errno(e));
  }
  // A duplicate shares its position: start from the first entry whatever an
  // earlier listing of the same folder left.
  ::rewinddir(dir);
  std::vector<FileStat> entries;
  Error err;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) err = Errno(errno);
      break;
    }
    const char* n = ent->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    struct stat st {};
    if (::fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Removed between the listing and its examination: it is simply gone.
      if (errno == ENOENT) continue;
      err = Errno(errno);
      break;
    }
    entries.push_back(toFileStat(std::string(n), st));
  }
  ::closedir(dir);
  if (err) return Fail(err);
  std::sort(entries.begin(), entries.end(), [](const FileStat& a, const FileStat& b) { return a.Name < b.Name; });
  return entries;
}

const std::string& GetVersion() {
  static const std::string version = [] {
    struct utsname u {};
    if (::uname(&u) != 0) return LinuxVersionText("");
    return LinuxVersionText(u.release);
  }();
  return version;
}

Result<size_t> File::Read(std::span<char> buf) {
  if (!IsOpen()) return Fail(Errno(EBADF));
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(Errno(errno));
  }
}

Result<size_t> File::ReadAt(std::span<char> buf, int64_t offset) {
  if (!IsOpen()) return Fail(Errno(EBADF));
  if (offset < 0) return Fail(Errno(EINVAL));
  for (;;) {
    const ssize_t n = ::pread(static_cast<int>(handle_), buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(Errno(errno));
  }
}

Result<FileStat> File::Stat() const {
  if (!IsOpen()) return Fail(Errno(EBADF));
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return Fail(Errno(errno));
  return toFileStat(baseName(name_), st);
}

Error File::Close() {
  if (!IsOpen()) return Errno(EBADF);
  const int fd = static_cast<int>(handle_);
  handle_ = kInvalidHandle;
  // The descriptor is released even when close reports an error; never retry.
  if (::close(fd) != 0) return Errno(errno);
  return Error();
}

}  // namespace ridover::fs
