// The file system interface on Windows. Every path goes through the same
// mapping as the file layer (long-path form for full paths) and reaches the
// API as UTF-16.
//
// Permission bits have no Windows counterpart. A file or folder asked for with
// no rights for group and others (the keys, the settings, the settings
// folder) gets an access list of its own: the system account, the
// administrators and the agent's own account, nothing inherited, whatever the
// folder it is made in passes on. Anything else takes what its folder passes
// on.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <array>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/format.hpp"
#include "base/private_access.hpp"
#include "utils/fs/filesystem.hpp"
#include "utils/fs/paths_win32.hpp"
#include "utils/fs/retrying_fs.hpp"
#include "utils/fs/walk_win32.hpp"

namespace ridover::fs {
namespace {

Error pathError(std::string_view op, const std::string& path, const Error& cause) {
  return NewError("%s %s: %v", op, path, cause);
}

class Win32WritableFile final : public WritableFile {
 public:
  Win32WritableFile(std::string name, HANDLE h) : name_(std::move(name)), h_(h) {}
  ~Win32WritableFile() override {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  const std::string& Name() const override { return name_; }
  Error Append(std::string_view data) override {
    if (h_ == INVALID_HANDLE_VALUE) return pathError("write", name_, SystemError(ERROR_INVALID_HANDLE));
    while (!data.empty()) {
      const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
      DWORD wrote = 0;
      if (!::WriteFile(h_, data.data(), want, &wrote, nullptr)) return pathError("write", name_, LastError());
      if (wrote == 0) return pathError("write", name_, SystemError(ERROR_WRITE_FAULT));
      data.remove_prefix(wrote);
    }
    return {};
  }
  Error Sync() override {
    if (h_ == INVALID_HANDLE_VALUE) return pathError("sync", name_, SystemError(ERROR_INVALID_HANDLE));
    if (!::FlushFileBuffers(h_)) return pathError("sync", name_, LastError());
    return {};
  }
  Error Close() override {
    if (h_ == INVALID_HANDLE_VALUE) return pathError("close", name_, SystemError(ERROR_INVALID_HANDLE));
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    // The handle is gone even when closing reports an error; never retry.
    if (!::CloseHandle(h)) return pathError("close", name_, LastError());
    return {};
  }

 private:
  std::string name_;
  HANDLE h_;
};

// The security descriptor for a new object asked for with `perm`: none (the
// folder's inherited rights) when group or others have rights, otherwise the
// private one.
Result<SecurityDescriptor> descriptorFor(uint32_t perm, bool folder) {
  if ((perm & 077) != 0) return SecurityDescriptor();
  return PrivateSecurityDescriptor(folder);
}

HANDLE createForWriting(const std::wstring& path, DWORD disposition, PSECURITY_DESCRIPTOR sd) {
  // Readers may share the file; nobody may write or delete it while it is
  // being written.
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  return ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, sd ? &sa : nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string randomSuffix() {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 rng(std::random_device{}() ^ (static_cast<uint64_t>(::GetCurrentProcessId()) << 32) ^
                                   counter.fetch_add(1));
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s(6, 'x');
  for (char& c : s) c = kChars[rng() % (sizeof kChars - 1)];
  return s;
}

class Win32FileSystem final : public FileSystem {
 public:
  Result<File> Open(const std::string& name) override { return fs::Open(name); }
  Result<FileStat> Stat(const std::string& name) override { return fs::Stat(name); }
  Result<FileStat> Lstat(const std::string& name) override { return fs::Lstat(name); }
  Result<std::vector<FileStat>> ReadDir(const std::string& dirname) override { return fs::ReadDir(dirname); }
  std::unique_ptr<Walk> NewWalk(const std::string& root) override { return NewWin32Walk(root); }

  Result<std::string> ReadFile(const std::string& name, size_t maxSize) override {
    FileHandler h = name.empty() ? getFileHandler(name, 0, 0) : getFileHandler(MappedPath(name), 0, 0);
    if (h.err) return Fail(NewError("open %s: %v", name, h.err));
    File f(name, h.handle);
    auto st = f.Stat();
    if (!st) return Fail(NewError("read %s: %v", name, st.error()));
    if (!st->IsRegular()) return Fail(NewError("open %s: %v", name, ErrNotRegular));
    if (static_cast<uint64_t>(st->Size) > maxSize) return Fail(NewError("read %s: %v", name, ErrFileTooLarge));
    std::string data;
    data.reserve(static_cast<size_t>(st->Size));
    std::array<char, 65536> buf;
    for (;;) {
      auto n = f.Read(buf);
      if (!n) return Fail(NewError("read %s: %v", name, n.error()));
      if (*n == 0) break;
      // A file that grew after its size was taken is held to the same bound.
      if (*n > maxSize - data.size()) return Fail(NewError("read %s: %v", name, ErrFileTooLarge));
      data.append(buf.data(), *n);
    }
    return data;
  }

  Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& name, uint32_t perm) override {
    Result<std::wstring> w = NativePath(name);
    if (!w) return Fail(pathError("open", name, w.error()));
    Result<SecurityDescriptor> sd = descriptorFor(perm, false);
    if (!sd) return Fail(pathError("open", name, sd.error()));
    HANDLE h = createForWriting(*w, CREATE_ALWAYS, sd->get());
    if (h == INVALID_HANDLE_VALUE) return Fail(pathError("open", name, LastError()));
    return std::unique_ptr<WritableFile>(new Win32WritableFile(name, h));
  }

  Result<std::unique_ptr<WritableFile>> NewTempFile(const std::string& path, uint32_t perm) override {
    Result<SecurityDescriptor> sd = descriptorFor(perm, false);
    if (!sd) return Fail(pathError("create", path + ".tmpXXXXXX", sd.error()));
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string name = path + ".tmp" + randomSuffix();
      Result<std::wstring> w = NativePath(name);
      if (!w) return Fail(pathError("create", path + ".tmpXXXXXX", w.error()));
      HANDLE h = createForWriting(*w, CREATE_NEW, sd->get());
      if (h != INVALID_HANDLE_VALUE) return std::unique_ptr<WritableFile>(new Win32WritableFile(name, h));
      const DWORD code = ::GetLastError();
      if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
        return Fail(pathError("create", path + ".tmpXXXXXX", SystemError(static_cast<int>(code))));
      }
    }
    return Fail(pathError("create", path + ".tmpXXXXXX", SystemError(ERROR_FILE_EXISTS)));
  }

  Error Mkdir(const std::string& name, uint32_t perm) override {
    Result<std::wstring> w = NativePath(name);
    if (!w) return pathError("mkdir", name, w.error());
    Result<SecurityDescriptor> sd = descriptorFor(perm, true);
    if (!sd) return pathError("mkdir", name, sd.error());
    SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
    if (!::CreateDirectoryW(w->c_str(), sd->get() ? &sa : nullptr)) return pathError("mkdir", name, LastError());
    return {};
  }

  Error Remove(const std::string& name) override {
    Result<std::wstring> w = NativePath(name);
    if (!w) return pathError("remove", name, w.error());
    if (::DeleteFileW(w->c_str())) return {};
    const Error fileErr = LastError();
    const DWORD attrs = ::GetFileAttributesW(w->c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return pathError("remove", name, fileErr);
    if (!::RemoveDirectoryW(w->c_str())) return pathError("remove", name, LastError());
    return {};
  }

  Error Rename(const std::string& from, const std::string& to) override {
    Result<std::wstring> wf = NativePath(from);
    if (!wf) return pathError("rename", from, wf.error());
    Result<std::wstring> wt = NativePath(to);
    if (!wt) return pathError("rename", from, wt.error());
    if (!::MoveFileExW(wf->c_str(), wt->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return pathError("rename", from, LastError());
    }
    return {};
  }

  // A folder cannot be flushed on its own here; the rename above was asked to
  // reach the disk before it returned, which is what a folder flush is for.
  Error SyncFolder(const std::string& folder) override {
    Result<std::wstring> w = NativePath(folder);
    if (!w) return pathError("open", folder, w.error());
    const DWORD attrs = ::GetFileAttributesW(w->c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return pathError("open", folder, LastError());
    return {};
  }
};

}  // namespace

FileSystem& Default() {
  // Never destroyed: tasks may still use it while the process ends. An
  // antivirus or the search indexer holds a file just closed for a moment;
  // the wrapper waits it out before a rename or a removal gives up.
  static FileSystem* const instance = new RetryingFileSystem(*new Win32FileSystem(), RealClock());
  return *instance;
}

}  // namespace ridover::fs
