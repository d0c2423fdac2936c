#pragma once
// A file system for tests that passes every call to another one: a test
// derives from it and overrides only the calls it watches or changes.
// Test support only: never linked into the product.
#include <memory>
#include <string>
#include <vector>

#include "utils/fs/filesystem.hpp"

namespace ridover::fs {

class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& base = Default()) : base_(base) {}

  Result<File> Open(const std::string& n) override { return base_.Open(n); }
  Result<FileStat> Stat(const std::string& n) override { return base_.Stat(n); }
  Result<FileStat> Lstat(const std::string& n) override { return base_.Lstat(n); }
  Result<std::vector<FileStat>> ReadDir(const std::string& d) override { return base_.ReadDir(d); }
  Result<std::string> ReadFile(const std::string& n, size_t m) override { return base_.ReadFile(n, m); }
  Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& n, uint32_t p) override {
    return base_.NewWritableFile(n, p);
  }
  Result<std::unique_ptr<WritableFile>> NewTempFile(const std::string& n, uint32_t p) override {
    return base_.NewTempFile(n, p);
  }
  Error Mkdir(const std::string& n, uint32_t p) override { return base_.Mkdir(n, p); }
  Error Remove(const std::string& n) override { return base_.Remove(n); }
  Error Rename(const std::string& a, const std::string& b) override { return base_.Rename(a, b); }
  Error SyncFolder(const std::string& f) override { return base_.SyncFolder(f); }

 protected:
  FileSystem& base_;
};

}  // namespace ridover::fs
