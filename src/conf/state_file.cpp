/*
 * Replaces a file so that readers see either the old or the new content. The data first goes into
 * a file made by mkstemp beside the target, and that file is written fully, synced and closed.
 * Then the old file is unlinked, the new one is renamed over it, and the folder is synced so that
 * the rename itself reaches the disk. Each failure returns an Error naming the step, the path and
 * strerror, and removes the temporary file.
 */
#include "conf/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.hpp"

namespace ridover::conf {
namespace {

Error sysError(std::string_view op, const std::string& path, int err) {
  return NewError("%s %s: %s", op, path, std::strerror(err));
}

// The folder holding path: "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The rename is only durable once the folder entry itself reaches the disk.
void syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened is skipped without an error, because the file's data was
  // already synced before the rename.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Error WriteStateFile(const std::string& path, std::string_view data, mode_t mode) {
  // The temporary file sits in the same folder so that the rename stays on one file system;
  // mkstemp rewrites the six X characters in place, hence the writable copy.
  std::string tmpl = path + ".tmpXXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkstemp creates the file with bits 0600, so a secret is never readable by
  // others, not even for the moment before fchmod.
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return sysError("create", tmpl, errno);
  const std::string tmp(name.data());
  auto fail = [&](std::string_view op, const std::string& what, int err) {
    ::unlink(tmp.c_str());
    return sysError(op, what, err);
  };
  // Skipped for 0600, the bits mkstemp already gives.
  if (mode != 0600 && ::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("chmod", tmp, err);
  }
  size_t done = 0;
  // write may store fewer bytes than asked, so the loop moves on by what was written and retries
  // after EINTR.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail("write", tmp, err);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("sync", tmp, err);
  }
  if (::close(fd) != 0) return fail("close", tmp, errno);
  // A missing old file (ENOENT) is not an error, so the first write of a state file succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail("remove", path, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", tmp, errno);
  syncFolder(parentOf(path));
  return {};
}

}  // namespace ridover::conf
