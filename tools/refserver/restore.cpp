/*
 * Rebuilds a repository's newest versions under a target folder, working through directory
 * descriptors. Restore checks each recorded path with CheckRelativePath, splits it into names and
 * uses openFolders to walk and create folders from the target's descriptor, refusing symbolic
 * links on the way. For a file, restoreFile writes its blocks to a temporary name in the parent
 * folder. It checks each block against its key and the whole file against the recorded size and
 * hash before renaming it into place. Failures are recorded per entry and the loop goes on.
 */
#include "tools/refserver/restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.hpp"
#include "utils/hash/murmur3/murmur3.hpp"

namespace ridover::refserver {
namespace {

namespace fs = std::filesystem;

// Splits on '/' only and keeps empty pieces: "a//b" gives a, "", b; "a/" gives a, ""; "" gives one
// empty name. The result is never empty, which Restore relies on when it takes names.back().
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// A descriptor closed on every way out.
class Fd {
 public:
  // Move-only owner: a move leaves -1 in the source, so each descriptor is closed exactly once.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads errno, so it must be called straight after the failing call, before anything else can
// change errno.
Error errnoError(std::string_view what, std::string_view name) {
  return NewError("%s %s: %s", what, name, std::strerror(errno));
}

// Descends from `root` through `names`, creating folders as needed. Symbolic
// links are never followed, so a link planted in the target cannot redirect
// the restore elsewhere.
Result<Fd> openFolders(int root, std::span<const std::string_view> names) {
  // Works on a duplicate so the walk can replace and close cur without closing the caller's root.
  // With no names, the duplicate of root itself comes back, which is how top-level files get their
  // folder.
  Fd cur(::dup(root));
  if (cur.get() < 0) return Fail(errnoError("duplicating", "target"));
  for (std::string_view n : names) {
    std::string name(n);
    // EEXIST is let through so existing folders are reused. Whether the name really is a folder is
    // left to openat, where O_DIRECTORY fails on a file and O_NOFOLLOW fails on a symbolic link.
    if (::mkdirat(cur.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return Fail(errnoError("creating", name));
    Fd next(::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return Fail(errnoError("opening folder", name));
    cur = std::move(next);
  }
  return cur;
}

Error writeAll(int fd, const std::string& data) {
  size_t done = 0;
  // write may accept fewer bytes than asked or be interrupted by a signal. The loop resumes after
  // a short write and retries on EINTR.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewError("writing: %s", std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Writes the file's blocks to a temporary name beside its final one and
// renames it only once size and hash agree with the recorded version.
Error restoreFile(int dir, const std::string& name, const VersionInfo& v, const BlockStore& blocks, uint64_t& bytes) {
  // A short name of its own: the final name may already be as long as a
  // name can be. O_EXCL leaves any file that happens to bear it alone.
  std::string tmp;
  Fd out(-1);
  // Tries .restoring-0, .restoring-1 and so on until O_EXCL creates a fresh file; any error other
  // than EEXIST ends the attempt.
  for (int i = 0; out.get() < 0; ++i) {
    tmp = ".restoring-" + std::to_string(i);
    out = Fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0 && errno != EEXIST) return errnoError("creating", tmp);
  }
  // Every failure after the temporary file exists goes through here so the file is unlinked; out's
  // destructor closes the descriptor afterwards.
  auto fail = [&](Error err) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return err;
  };
  auto hasher = murmur3::New128();
  uint64_t size = 0;
  for (const auto& key : v.blocks) {
    auto content = blocks.Get(key);
    if (!content) return fail(content.error());
    // The content is keyed again, so a block changed on disk after it was stored is caught before
    // any of it is written.
    if (KeyOf(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content->data()), content->size())) != key)
      return fail(NewError("block %s does not match its key", key));
    hasher->Write(*content);
    size += content->size();
    if (auto err = writeAll(out.get(), *content)) return fail(err);
  }
  if (size != v.size) return fail(NewError("rebuilt %d bytes, version records %d", size, v.size));
  if (hasher->SumStr() != v.hash) return fail(NewError("rebuilt hash %s, version records %s", hasher->SumStr(), v.hash));
  // The data is flushed before the rename, so the file's contents reach the disk before it takes
  // its final name.
  if (::fsync(out.get()) != 0) return fail(errnoError("flushing", tmp));
  // renameat replaces any file already at the final name in one step. bytes counts only files that
  // got this far.
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return fail(errnoError("renaming", tmp));
  bytes += size;
  return {};
}

}  // namespace

// Examples: "a/b.txt" passes; "a//b" and "a/" fail on an empty component; "a\\..\\b" passes
// because only '/' separates names.
Error CheckRelativePath(std::string_view path) {
  if (path.empty()) return Error::New("empty path");
  if (path.find('\0') != std::string_view::npos) return Error::New("path holds a NUL byte");
  if (path.front() == '/') return NewError("absolute path %q", path);
  for (std::string_view c : split(path)) {
    if (c.empty() || c == "." || c == "..") return NewError("path %q has a %q component", path, c);
  }
  return {};
}

Result<RestoreReport> Restore(Store& store, const BlockStore& blocks, const std::string& repoId,
                              const fs::path& target) {
  auto latest = store.Latest(repoId);
  if (!latest) return Fail(latest.error());
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return Fail(NewError("creating %s: %s", target.string(), ec.message()));
  // The target itself is opened with symbolic links followed; only the names below it are walked
  // with O_NOFOLLOW.
  Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return Fail(errnoError("opening", target.string()));

  RestoreReport report;
  for (const auto& v : *latest) {
    // A rejected path is reported and skipped before split, so names below never holds an empty,
    // "." or ".." name.
    if (auto err = CheckRelativePath(v.path)) {
      report.errors.push_back(Format("%s: %v", v.path, err));
      continue;
    }
    auto names = split(v.path);
    if (v.kind == EntryKind::kFolder) {
      auto dir = openFolders(root.get(), names);
      if (!dir) {
        report.errors.push_back(Format("%s: %v", v.path, dir.error()));
        continue;
      }
      ++report.folders;
      continue;
    }
    // Every name but the last is a folder to walk or create, so missing parent folders are made
    // even when no folder entry lists them.
    auto dir = openFolders(root.get(), std::span(names).first(names.size() - 1));
    if (!dir) {
      report.errors.push_back(Format("%s: %v", v.path, dir.error()));
      continue;
    }
    if (auto err = restoreFile(dir->get(), std::string(names.back()), v, blocks, report.bytes)) {
      report.errors.push_back(Format("%s: %v", v.path, err));
      continue;
    }
    ++report.files;
  }
  return report;
}

}  // namespace ridover::refserver
