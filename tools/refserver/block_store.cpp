#include "tools/refserver/block_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/format.hpp"
#include "tools/pki/pki.hpp"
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

Error BlockStore::Put(std::string_view key, std::span<const uint8_t> content) {
  if (!ValidBlockKey(key)) return errBadKey;
  if (KeyOf(content) != key) return errWrongHash;
  if (Has(key)) return {};
  fs::path final = PathOf(key);
  std::error_code ec;
  fs::create_directories(final.parent_path(), ec);
  if (ec) return NewError("creating %s: %s", final.parent_path().string(), ec.message());

  return pki::WriteReplacing(final, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()),
                             0600);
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
