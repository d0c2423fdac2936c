// Stub until the Windows platform layer lands: every operation fails.
#include "base/format.hpp"
#include "utils/fs/filesystem.hpp"

namespace ridover::fs {
namespace {

Error unsupported(std::string_view op, const std::string& name) {
  return NewError("%s %s: not supported on Windows yet", op, name);
}

class UnsupportedFileSystem final : public FileSystem {
 public:
  Result<File> Open(const std::string& name) override { return fs::Open(name); }
  Result<FileStat> Stat(const std::string& name) override { return fs::Stat(name); }
  Result<FileStat> Lstat(const std::string& name) override { return fs::Lstat(name); }
  Result<std::vector<FileStat>> ReadDir(const std::string& dirname) override { return fs::ReadDir(dirname); }
  Result<std::string> ReadFile(const std::string& name, size_t) override { return Fail(unsupported("read", name)); }
  Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& name, uint32_t) override {
    return Fail(unsupported("create", name));
  }
  Result<std::unique_ptr<WritableFile>> NewTempFile(const std::string& path, uint32_t) override {
    return Fail(unsupported("create temporary", path));
  }
  Error Mkdir(const std::string& name, uint32_t) override { return unsupported("mkdir", name); }
  Error Remove(const std::string& name) override { return unsupported("remove", name); }
  Error Rename(const std::string& from, const std::string&) override { return unsupported("rename", from); }
  Error SyncFolder(const std::string& folder) override { return unsupported("sync", folder); }
};

}  // namespace

FileSystem& Default() {
  static FileSystem* const instance = new UnsupportedFileSystem();
  return *instance;
}

}  // namespace ridover::fs
