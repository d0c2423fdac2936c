#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "utils/fs/lock_holder.hpp"

namespace ridover::fs::testing {

ExclusiveHolder::ExclusiveHolder(const std::string& path) {
  // A whole-file write lock on an open file description of its own: to every
  // other descriptor it is another owner's lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    err_ = SystemError(errno);
    return;
  }
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lk) != 0) {
    err_ = SystemError(errno);
    ::close(fd);
    return;
  }
  handle_ = fd;
}

ExclusiveHolder::~ExclusiveHolder() { Release(); }

void ExclusiveHolder::Release() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace ridover::fs::testing
