/*
 * Remove and Rename call the wrapped file system through RetryWhile, which waits on the given
 * clock between tries while HeldForAMoment accepts the error.
 */
#include "utils/fs/retrying_fs.hpp"

#include <cerrno>

#include "base/retry.hpp"

namespace ridover::fs {

// Any other error, such as ENOENT, ends the retries at once.
bool HeldForAMoment(const Error& err) { return Is(err, ErrSharingViolation) || Is(err, Errno(EACCES)); }

Error RetryingFileSystem::Remove(const std::string& name) {
  return RetryWhile(clock_, kHeldFileTries, kHeldFileWait, [&] { return base_.Remove(name); }, HeldForAMoment);
}

Error RetryingFileSystem::Rename(const std::string& from, const std::string& to) {
  return RetryWhile(clock_, kHeldFileTries, kHeldFileWait, [&] { return base_.Rename(from, to); }, HeldForAMoment);
}

}  // namespace ridover::fs
