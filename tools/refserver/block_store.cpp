#include "tools/refserver/block_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/format.hpp"
#include "utils/hash/murmur3/murmur3.hpp"

namespace ridover::refserver {

const Error errWrongHash = Error::New("block content does not match its key");
const Error errBadKey = Error::New("malformed block key");

namespace fs = std::filesystem;

bool ValidBlockKey(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string KeyOf(std::span<const uint8_t> content) { return murmur3::BlockKey(content); }

fs::path BlockStore::PathOf(std::string_view key) const {
  return dir_ / std::string(key.substr(0, 2)) / std::string(key);
}

bool BlockStore::Has(std::string_view key) const {
  if (!ValidBlockKey(key)) return false;
  std::error_code ec;
  return fs::is_regular_file(PathOf(key), ec);
}

namespace {

// Writes `content` to a new temporary beside `path` and renames it over
// `path`, without forcing anything to disk.
Error writeReplacing(const fs::path& path, std::string_view content) {
  // A name of its own per writer: two writers of the same block each finish
  // their copy, and the renames replace one good copy with another.
  static std::atomic<uint64_t> counter{0};
  fs::path tmp = path;
  static const int64_t pid = ::getpid();
  tmp += Format(".%d.%d.tmp", pid, counter.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return NewError("creating %s: %s", tmp.string(), std::strerror(errno));
  auto fail = [&](const char* what) {
    Error err = NewError("%s %s: %s", what, tmp.string(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("writing");
    }
    done += static_cast<size_t>(n);
  }
  const int closing = ::close(fd);
  fd = -1;
  if (closing != 0) return fail("closing");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("renaming");
  return {};
}

}  // namespace

Error ForceToDisk(const fs::path& path, bool folder) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return NewError("opening %s: %s", path.string(), std::strerror(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return NewError("flushing %s: %s", path.string(), std::strerror(err));
  return {};
}

Error BlockStore::Put(std::string_view key, std::span<const uint8_t> content) {
  if (!ValidBlockKey(key)) return errBadKey;
  if (KeyOf(content) != key) return errWrongHash;
  if (Has(key)) return {};
  fs::path final = PathOf(key);
  std::error_code ec;
  const bool made = fs::create_directories(final.parent_path(), ec);
  if (ec) return NewError("creating %s: %s", final.parent_path().string(), ec.message());

  if (Error err =
          writeReplacing(final, std::string_view(reinterpret_cast<const char*>(content.data()), content.size())))
    return err;
  std::lock_guard g(mu_);
  unsynced_.emplace(key);
  // Two writers of one block race; the later rename may put a copy not yet
  // forced under a name that was.
  if (auto it = forced_.find(key); it != forced_.end()) forced_.erase(it);
  newFolder_ = newFolder_ || made;
  if (content.size() <= kRecentBytes) {
    recent_.emplace_back(std::string(key), std::string(reinterpret_cast<const char*>(content.data()), content.size()));
    recentBytes_ += content.size();
    while (recentBytes_ > kRecentBytes) {
      recentBytes_ -= recent_.front().second.size();
      recent_.pop_front();
    }
  }
  return {};
}

Result<std::string> BlockStore::GetRecent(std::string_view key) const {
  {
    std::lock_guard g(mu_);
    for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
      if (it->first == key) return it->second;
    }
  }
  return Get(key);
}

Error BlockStore::MakeDurable(const std::vector<std::string>& keys) {
  std::lock_guard g(mu_);
  std::set<fs::path> folders;
  std::set<std::string> forced;  // a file of like blocks names one many times
  // A block on the disk that this store did not write comes from an earlier
  // run, which may have been killed before it forced the block or the folders
  // that name it. Put and Has take it as stored all the same, so it is forced
  // here, once, like a block of this run.
  bool earlier = false;
  for (const auto& key : keys) {
    if (forced_.contains(key) || forced.contains(key)) continue;
    const fs::path p = PathOf(key);
    if (Error err = force_(p, false)) return err;
    folders.insert(p.parent_path());
    forced.insert(key);
    earlier = earlier || !unsynced_.contains(key);
  }
  if (newFolder_ || earlier) {
    // A prefix folder (or the blocks folder itself) made meanwhile, or by
    // an earlier run, is an entry of its parent.
    folders.insert(dir_);
    folders.insert(dir_.parent_path());
  }
  for (const auto& f : folders)
    if (Error err = force_(f, true)) return err;
  // Only now, when their names are durable too.
  for (const auto& key : forced) unsynced_.erase(key);
  forced_.merge(forced);
  newFolder_ = false;
  return {};
}

size_t BlockStore::Unsynced() const {
  std::lock_guard g(mu_);
  return unsynced_.size();
}

Result<std::string> BlockStore::Get(std::string_view key) const {
  if (!ValidBlockKey(key)) return Fail(errBadKey);
  fs::path p = PathOf(key);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(NewError("opening block %s: %s", key, std::strerror(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = NewError("reading block %s: %s", key, std::strerror(errno));
      ::close(fd);
      return Fail(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace ridover::refserver
