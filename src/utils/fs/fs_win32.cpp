// Stub until the Windows platform layer lands: every file operation fails.
#include "base/format.hpp"
#include "utils/fs/fs.hpp"

namespace ridover::fs {
namespace {

Error unsupported(std::string_view op, const std::string& name) {
  return NewError("%s %s: not supported on Windows yet", op, name);
}

}  // namespace

const Error ErrSharingViolation =
    Error::New("The process cannot access the file because it is being used by another process.");

bool IsPermission(const Error&) { return false; }

bool IsNotExist(const Error&) { return false; }

FileHandler getFileHandler(const std::string& name, int, uint32_t) {
  return {File::kInvalidHandle, unsupported("open", name)};
}

Result<File> Open(const std::string& name) { return Fail(unsupported("open", name)); }
Result<FileStat> Stat(const std::string& name) { return Fail(unsupported("stat", name)); }
Result<FileStat> Lstat(const std::string& name) { return Fail(unsupported("lstat", name)); }
Result<std::vector<FileStat>> ReadDir(const std::string& dirname) { return Fail(unsupported("readdir", dirname)); }

const std::string& GetVersion() {
  static const std::string version = "Windows 0.0";
  return version;
}

Result<size_t> File::Read(std::span<char>) { return Fail(unsupported("read", name_)); }
Result<size_t> File::ReadAt(std::span<char>, int64_t) { return Fail(unsupported("read", name_)); }
Result<FileStat> File::Stat() const { return Fail(unsupported("stat", name_)); }
Error File::Close() {
  handle_ = kInvalidHandle;
  return {};
}

}  // namespace ridover::fs
