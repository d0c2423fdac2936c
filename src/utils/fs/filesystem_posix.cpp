// The file system interface on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "base/format.hpp"
#include "utils/fs/filesystem.hpp"
#include "utils/fs/walk_posix.hpp"

namespace ridover::fs {
namespace {

// Every failure message has the form "op path: cause", and the tests search it for the path;
// `Errno` keeps the code so `Is` and `IsNotExist` can still match it.
Error pathError(std::string_view op, const std::string& path, int code) {
  return NewError("%s %s: %v", op, path, Errno(code));
}

// `c_str()` ends at the first NUL, so such a name would reach the system call as a shorter,
// different path; callers refuse it with EINVAL instead.
bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Owns `fd_`; -1 marks a closed file, which every method then answers with EBADF.
class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& Name() const override { return name_; }
  Error Append(std::string_view data) override {
    if (fd_ < 0) return pathError("write", name_, EBADF);
    // `write` may take fewer bytes than asked, so the loop drops what was written and goes on with
    // the rest; a signal before anything is written (EINTR) is retried.
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return pathError("write", name_, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  Error Sync() override {
    if (fd_ < 0) return pathError("sync", name_, EBADF);
    if (::fsync(fd_) != 0) return pathError("sync", name_, errno);
    return {};
  }
  Error Close() override {
    if (fd_ < 0) return pathError("close", name_, EBADF);
    const int fd = fd_;
    // `fd_` is cleared before `close` so the destructor cannot close the number a second time,
    // after it may already belong to another open file.
    fd_ = -1;
    // The descriptor is gone even when close reports an error; never retry.
    if (::close(fd) != 0) return pathError("close", name_, errno);
    return {};
  }

 private:
  std::string name_;
  int fd_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<File> Open(const std::string& name) override { return fs::Open(name); }
  Result<FileStat> Stat(const std::string& name) override { return fs::Stat(name); }

  Result<FileStat> Lstat(const std::string& name) override { return fs::Lstat(name); }

  Result<std::vector<FileStat>> ReadDir(const std::string& dirname) override { return fs::ReadDir(dirname); }

  // The type and the size come from the opened file `f`, not from the path again, so they describe
  // the object that is read. For example, a 10-byte file with `maxSize` 9 fails on the size check
  // before any read, and with `maxSize` 10 it is read whole.
  Result<std::string> ReadFile(const std::string& name, size_t maxSize) override {
    // Non-blocking: a named pipe without a writer must not stall the caller
    // before its type is even known.
    FileHandler h = getFileHandler(name, 0, 0);
    if (h.err) return Fail(NewError("open %s: %v", name, h.err));
    File f(name, h.handle);
    auto st = f.Stat();
    if (!st) return Fail(NewError("read %s: %v", name, st.error()));
    if (!st->IsRegular()) return Fail(NewError("open %s: %v", name, ErrNotRegular));
    if (static_cast<uint64_t>(st->Size) > maxSize) return Fail(NewError("read %s: %v", name, ErrFileTooLarge));
    std::string data;
    data.reserve(static_cast<size_t>(st->Size));
    std::array<char, 65536> buf;
    for (;;) {
      auto n = f.Read(buf);
      if (!n) return Fail(NewError("read %s: %v", name, n.error()));
      if (*n == 0) break;
      // A file that grew after its size was taken is held to the same bound.
      if (*n > maxSize - data.size()) return Fail(NewError("read %s: %v", name, ErrFileTooLarge));
      data.append(buf.data(), *n);
    }
    return data;
  }

  Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& name, uint32_t perm) override {
    if (hasNul(name)) return Fail(pathError("open", name, EINVAL));
    // O_TRUNC empties an existing file, and the mode applies only when the file is created;
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(perm));
    if (fd < 0) return Fail(pathError("open", name, errno));
    return std::unique_ptr<WritableFile>(new PosixWritableFile(name, fd));
  }

  Result<std::unique_ptr<WritableFile>> NewTempFile(const std::string& path, uint32_t perm) override {
    // The name is built before the NUL check so the error names the template; `mkostemp` replaces
    // the trailing XXXXXX inside this buffer.
    std::string name = path + ".tmpXXXXXX";
    if (hasNul(path)) return Fail(pathError("create", name, EINVAL));
    // mkostemp creates the file with bits 0600, so a secret is never readable
    // by others, not even for the moment before fchmod.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    // The message rebuilds the template from `path` because `name`'s buffer was handed to
    // `mkostemp`.
    if (fd < 0) return Fail(pathError("create", path + ".tmpXXXXXX", errno));
    // `fchmod` works on the descriptor, so the umask does not apply and the bits are exactly
    // `perm`. On failure the file is closed and unlinked, so no temporary stays behind.
    if ((perm & 07777) != 0600 && ::fchmod(fd, static_cast<mode_t>(perm & 07777)) != 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(name.c_str());
      return Fail(pathError("chmod", name, e));
    }
    return std::unique_ptr<WritableFile>(new PosixWritableFile(name, fd));
  }

  Error Mkdir(const std::string& name, uint32_t perm) override {
    if (hasNul(name)) return pathError("mkdir", name, EINVAL);
    if (::mkdir(name.c_str(), static_cast<mode_t>(perm)) != 0) return pathError("mkdir", name, errno);
    return {};
  }

  Error Remove(const std::string& name) override {
    if (hasNul(name)) return pathError("remove", name, EINVAL);
    // `unlink` on a folder fails with EISDIR on Linux or EPERM per POSIX, and only those two go on
    // to `rmdir`. A missing name, for example, returns unlink's ENOENT directly.
    if (::unlink(name.c_str()) == 0) return {};
    if (errno != EISDIR && errno != EPERM) return pathError("remove", name, errno);
    if (::rmdir(name.c_str()) != 0) return pathError("remove", name, errno);
    return {};
  }

  Error Rename(const std::string& from, const std::string& to) override {
    if (hasNul(from) || hasNul(to)) return pathError("rename", from, EINVAL);
    // The message names only `from`, which the tests look for as "rename <temporary>".
    if (::rename(from.c_str(), to.c_str()) != 0) return pathError("rename", from, errno);
    return {};
  }

  std::unique_ptr<Walk> NewWalk(const std::string& root) override { return NewPosixWalk(root); }

  Error SyncFolder(const std::string& folder) override {
    // Syncing the folder's own descriptor makes its entries durable. The close result is ignored
    // and only the sync error is returned.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return pathError("open", folder, errno);
    Error err;
    if (::fsync(fd) != 0) err = pathError("sync", folder, errno);
    ::close(fd);
    return err;
  }
};

}  // namespace

FileSystem& Default() {
  // Never destroyed: tasks may still use it while the process ends.
  static FileSystem* const instance = new PosixFileSystem();
  return *instance;
}

}  // namespace ridover::fs
