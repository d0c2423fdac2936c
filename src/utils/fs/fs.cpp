/*
 * Defines the ErrReplaced error value, the text form of a file status record, and how a File hands
 * its handle to another on a move and closes it when destroyed.
 */
#include "base/format.hpp"
#include "utils/fs/fs.hpp"

namespace ridover::fs {

const Error ErrReplaced = Error::New("replaced since it was listed");

std::string FormatValue(const FileStat& st) {
  std::string mode;
  if (st.IsDir()) mode += 'd';
  if (st.IsSymlink()) mode += 'L';
  if (st.IsDevice()) mode += 'D';
  if (st.IsNamedPipe()) mode += 'p';
  if (st.IsSocket()) mode += 'S';
  // A record with no printed flag, a regular or only offline file, shows "-", e.g. "{a.txt 12
  // 1500000000 -}".
  if (mode.empty()) mode.push_back('-');
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(st.ModTime.time_since_epoch()).count();
  return Format("{%s %d %d %s}", st.Name, st.Size, ns, mode);
}

File::File(File&& other) noexcept
    : name_(std::move(other.name_)), handle_(other.handle_), frozen_(other.frozen_) {
  // The source's destructor then sees no handle and leaves this one open.
  other.handle_ = kInvalidHandle;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The handle held before is closed first; a close error is dropped.
    if (IsOpen()) (void)Close();
    name_ = std::move(other.name_);
    handle_ = other.handle_;
    frozen_ = other.frozen_;
    other.handle_ = kInvalidHandle;
  }
  return *this;
}

File::~File() {
  if (IsOpen()) (void)Close();
}

}  // namespace ridover::fs
