// The file access layer on Windows. Paths arrive as UTF-8 and reach the API as
// UTF-16 in long-path form, so folders deeper than MAX_PATH are read like any
// other; errors keep their Windows codes. The opens that read what is backed
// up see the system folder as it is, also from a 32-bit agent on 64-bit
// Windows.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "base/format.hpp"
#include "base/private_access.hpp"
#include "base/wow64.hpp"
#include "log/log.hpp"
#include "utils/fs/fs.hpp"
#include "base/utf16.hpp"
#include "utils/fs/names.hpp"
#include "utils/fs/snapshot_roots.hpp"
#include "utils/fs/paths_win32.hpp"
#include "utils/fs/win32_internal.hpp"

namespace ridover::fs {
namespace {

TimePoint fromFileTime(const FILETIME& ft) {
  return TimeFromFileTime((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

int64_t size64(DWORD high, DWORD low) {
  return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}

// Set on files whose data a cloud provider keeps remotely until read.
constexpr DWORD kAttributeRecallOnDataAccess = 0x00400000;

bool isLinkTag(DWORD tag) { return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT; }

// Mode and permission bits from the attributes. Only symbolic links and
// junctions count as links: other reparse points (cloud placeholders,
// deduplicated files) are ordinary files whose content is readable, unless
// the attributes say the content is not on this machine.
void setMode(FileStat& st, DWORD attrs, DWORD reparseTag) {
  st.Mode = 0;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) st.Mode |= kModeDir;
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) && isLinkTag(reparseTag)) st.Mode = kModeSymlink;
  if (attrs & FILE_ATTRIBUTE_DEVICE) st.Mode = kModeDevice;
  if (st.Mode == 0 && (attrs & (FILE_ATTRIBUTE_OFFLINE | kAttributeRecallOnDataAccess))) st.Mode = kModeOffline;
  st.Perm = (attrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (st.Mode & kModeDir) st.Perm |= 0111;
}

FileStat fromHandleInfo(std::string name, const BY_HANDLE_FILE_INFORMATION& info) {
  FileStat st;
  st.Name = std::move(name);
  st.Size = size64(info.nFileSizeHigh, info.nFileSizeLow);
  st.ModTime = fromFileTime(info.ftLastWriteTime);
  setMode(st, info.dwFileAttributes, 0);
  if (st.IsDir()) st.Size = 0;
  st.Volume = info.dwVolumeSerialNumber;
  st.Index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return st;
}

// An entry of a folder listed through its handle. The listing carries each
// entry's file index, so what is opened later by its name can be checked to
// be the object listed; a file system that gives no index (0) leaves the
// identity unknown rather than half known.
FileStat fromDirInfo(const FILE_ID_BOTH_DIR_INFO& d, uint64_t volume) {
  FileStat st;
  st.Name = UTF16ToUTF8(std::u16string_view(reinterpret_cast<const char16_t*>(d.FileName),
                                            d.FileNameLength / sizeof(wchar_t)));
  st.Size = d.EndOfFile.QuadPart;
  st.ModTime = TimeFromFileTime(static_cast<uint64_t>(d.LastWriteTime.QuadPart));
  // For a reparse point the listing puts the tag where the extended
  // attributes' size would be.
  setMode(st, d.FileAttributes, (d.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? d.EaSize : 0);
  if (st.IsDir()) st.Size = 0;
  if (d.FileId.QuadPart != 0) {
    st.Volume = volume;
    st.Index = static_cast<uint64_t>(d.FileId.QuadPart);
  }
  return st;
}

// Base name as the caller wrote the path: the last element after either
// separator, trailing separators ignored.
std::string baseName(std::string_view p) {
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  const size_t sep = p.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? p : p.substr(sep + 1));
}

HANDLE openForAttributes(const std::wstring& path, DWORD flags) {
  // No data access is asked for, so no other program's share mode can refuse
  // this open: the status of a file held without sharing is still known.
  return ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

Result<FileStat> statPath(const std::string& name, bool followLinks) {
  Result<std::wstring> w = NativePath(name);
  if (!w) return Fail(w.error());
  HANDLE h;
  {
    NativeFileAccess native;
    h = openForAttributes(*w, followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  }
  if (h == INVALID_HANDLE_VALUE) return Fail(LastError());
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = ::GetFileInformationByHandle(h, &info);
  Error err = ok ? Error() : LastError();
  DWORD tag = 0;
  if (ok && !followLinks && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    FILE_ATTRIBUTE_TAG_INFO tagInfo{};
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tagInfo, sizeof tagInfo)) tag = tagInfo.ReparseTag;
  }
  ::CloseHandle(h);
  if (err) return Fail(err);
  FileStat st = fromHandleInfo(baseName(name), info);
  if (!followLinks) setMode(st, info.dwFileAttributes, tag);
  return st;
}

// A snapshot's device path: what is read there cannot change under the reader.
bool onShadowCopy(std::string_view name) {
  constexpr std::string_view kDevice = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy";
  return name.substr(0, kDevice.size()) == kDevice;
}

}  // namespace

Error Errno(int code) { return SystemError(WindowsCodeOfErrno(code)); }

const Error ErrSharingViolation = SystemError(ERROR_SHARING_VIOLATION);

bool IsPermission(const Error& err) {
  return Is(err, SystemError(ERROR_ACCESS_DENIED)) || Is(err, SystemError(ERROR_PRIVILEGE_NOT_HELD));
}

bool IsNotExist(const Error& err) {
  for (const DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_INVALID_DRIVE, ERROR_BAD_NETPATH,
                           ERROR_BAD_NET_NAME, ERROR_DIRECTORY}) {
    if (Is(err, SystemError(static_cast<int>(code)))) return true;
  }
  return false;
}

FileHandler getFileHandler(const std::string& name, int mode, uint32_t perm) {
  if (name.empty()) return {File::kInvalidHandle, SystemError(ERROR_FILE_NOT_FOUND)};
  Result<std::wstring> w = WidePath(name);
  if (!w) return {File::kInvalidHandle, w.error()};
  HANDLE h;
  {
    NativeFileAccess native;
    h = ::CreateFileW(w->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) return {File::kInvalidHandle, LastError()};
  return {reinterpret_cast<intptr_t>(h), Error(), onShadowCopy(name) || UnderSnapshotRoot(name)};
}

Result<File> Open(const std::string& name) {
  FileHandler h;
  if (name.empty()) {
    h = getFileHandler(name, 0, 0);
  } else {
    h = getFileHandler(MappedPath(name), 0, 0);
  }
  if (h.err) {
    log::Technical("Error opening file %s for reading: %v", name, h.err);
    return Fail(h.err);
  }
  return File(name, h.handle, h.frozen);
}

// The last element is not followed when it is a link (the reparse point
// itself is opened), and the handle must be a regular file. The elements
// before it are followed, junctions included: what makes this safe is that
// the handle's identity must be the one listed, so a folder on the way
// swapped for a junction to elsewhere leads to a file that is refused.
Result<File> OpenListed(const std::string& name, const FileStat& listed) {
  FileHandler h{File::kInvalidHandle, SystemError(ERROR_FILE_NOT_FOUND)};
  if (!name.empty()) {
    Result<std::wstring> w = WidePath(MappedPath(name));
    if (!w) {
      h = {File::kInvalidHandle, w.error()};
    } else {
      HANDLE fh;
      {
        NativeFileAccess native;
        fh = ::CreateFileW(w->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      }
      BY_HANDLE_FILE_INFORMATION info{};
      if (fh == INVALID_HANDLE_VALUE) {
        h = {File::kInvalidHandle, LastError()};
      } else if (!::GetFileInformationByHandle(fh, &info)) {
        h = {File::kInvalidHandle, LastError()};
        ::CloseHandle(fh);
      } else if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
                 (listed.HasIdentity() && !listed.SameObject(fromHandleInfo("", info)))) {
        h = {File::kInvalidHandle, ErrReplaced};
        ::CloseHandle(fh);
      } else {
        h = {reinterpret_cast<intptr_t>(fh), Error(), onShadowCopy(name) || UnderSnapshotRoot(name)};
      }
    }
  }
  if (h.err) {
    log::Technical("Error opening file %s for reading: %v", name, h.err);
    return Fail(h.err);
  }
  return File(name, h.handle, h.frozen);
}

Result<FileStat> Stat(const std::string& name) { return statPath(name, true); }

Result<FileStat> Lstat(const std::string& name) { return statPath(name, false); }

namespace win32 {

FolderHandle::~FolderHandle() {
  if (handle_ != File::kInvalidHandle) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<FileStat> OpenForListing(const std::string& name, bool followLink, FolderHandle& out) {
  Result<std::wstring> w = NativePath(name);
  if (!w) return Fail(w.error());
  // Other programs may still rename or remove the folder while it is listed.
  HANDLE h;
  {
    NativeFileAccess native;
    h = ::CreateFileW(w->c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) return Fail(LastError());
  if (out.handle_ != File::kInvalidHandle) ::CloseHandle(reinterpret_cast<HANDLE>(out.handle_));
  out.handle_ = reinterpret_cast<intptr_t>(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return Fail(LastError());
  FileStat st = fromHandleInfo(baseName(name), info);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return Fail(LastError());
    setMode(st, info.dwFileAttributes, tag.ReparseTag);
  }
  return st;
}

Result<std::vector<FileStat>> ListFolder(intptr_t folder, uint64_t volume) {
  HANDLE h = reinterpret_cast<HANDLE>(folder);
  // Entries are 8-byte aligned within the buffer.
  constexpr size_t kWords = 64 * 1024 / sizeof(uint64_t);
  std::unique_ptr<uint64_t[]> buf(new uint64_t[kWords]);
  std::vector<FileStat> entries;
  FILE_INFO_BY_HANDLE_CLASS what = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(h, what, buf.get(), kWords * sizeof(uint64_t))) {
      const DWORD code = ::GetLastError();
      // An empty drive root has no "." entry and lists nothing at all.
      if (code == ERROR_NO_MORE_FILES || (what == FileIdBothDirectoryRestartInfo && code == ERROR_FILE_NOT_FOUND))
        break;
      return Fail(SystemError(static_cast<int>(code)));
    }
    what = FileIdBothDirectoryInfo;
    const char* at = reinterpret_cast<const char*>(buf.get());
    for (;;) {
      const auto& d = *reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      const wchar_t* n = d.FileName;
      const size_t len = d.FileNameLength / sizeof(wchar_t);
      if (!((len == 1 && n[0] == L'.') || (len == 2 && n[0] == L'.' && n[1] == L'.')))
        entries.push_back(fromDirInfo(d, volume));
      if (d.NextEntryOffset == 0) break;
      at += d.NextEntryOffset;
    }
  }
  std::sort(entries.begin(), entries.end(), [](const FileStat& a, const FileStat& b) { return a.Name < b.Name; });
  return entries;
}

}  // namespace win32

// The folder is listed through the handle it was opened with, so the
// entries are those of the object examined, and each carries its identity.
Result<std::vector<FileStat>> ReadDir(const std::string& dirname) {
  win32::FolderHandle folder;
  auto st = win32::OpenForListing(dirname, true, folder);
  if (!st) return Fail(st.error());
  if (!st->IsDir()) return Fail(SystemError(ERROR_DIRECTORY));
  return win32::ListFolder(folder.get(), st->Volume);
}

Error MakeTreePrivate(const std::string& folder) {
  Error first;
  // An explicit stack: the tree may be deep.
  std::vector<std::string> pending{folder};
  while (!pending.empty()) {
    const std::string path = std::move(pending.back());
    pending.pop_back();
    Result<std::wstring> w = NativePath(path);
    if (!w) {
      if (!first) first = NewError("%s: %v", path, w.error());
      continue;
    }
    // The object itself, never what a link leads to.
    HANDLE h = ::CreateFileW(w->c_str(), WRITE_DAC | READ_CONTROL | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (!first) first = NewError("%s: %v", path, LastError());
      continue;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    Error err;
    if (!::GetFileInformationByHandle(h, &info)) {
      err = LastError();
    } else if (!(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      const bool isFolder = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
      err = MakePrivate(h, isFolder);
      if (!err && isFolder) {
        auto entries = win32::ListFolder(reinterpret_cast<intptr_t>(h), info.dwVolumeSerialNumber);
        if (!entries) {
          err = entries.error();
        } else {
          for (const FileStat& e : *entries) pending.push_back(path + "/" + e.Name);
        }
      }
    }
    ::CloseHandle(h);
    if (err && !first) first = NewError("%s: %v", path, err);
  }
  return first;
}

namespace {
using GetVersionFn = DWORD(WINAPI*)();
// Looked up once, when the process starts; only called afterwards.
const GetVersionFn kGetVersion = [] {
  HMODULE k = ::GetModuleHandleW(L"kernel32.dll");
  return k ? reinterpret_cast<GetVersionFn>(reinterpret_cast<void*>(::GetProcAddress(k, "GetVersion"))) : nullptr;
}();
}  // namespace

const std::string& GetVersion() {
  static const std::string version = WindowsVersionText(kGetVersion ? static_cast<uint32_t>(kGetVersion()) : 0);
  return version;
}

Result<size_t> File::Read(std::span<char> buf) {
  if (!IsOpen()) return Fail(SystemError(ERROR_INVALID_HANDLE));
  const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
  DWORD got = 0;
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buf.data(), want, &got, nullptr)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
    return Fail(LastError());
  }
  return static_cast<size_t>(got);
}

Result<size_t> File::ReadAt(std::span<char> buf, int64_t offset) {
  if (!IsOpen()) return Fail(SystemError(ERROR_INVALID_HANDLE));
  if (offset < 0) return Fail(SystemError(ERROR_NEGATIVE_SEEK));
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  // A positioned read moves the position of a synchronous handle: it is put
  // back afterwards.
  LARGE_INTEGER zero{}, pos{};
  if (!::SetFilePointerEx(h, zero, &pos, FILE_CURRENT)) return Fail(LastError());
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
  DWORD got = 0;
  Result<size_t> result = size_t{0};
  if (!::ReadFile(h, buf.data(), want, &got, &ov)) {
    if (::GetLastError() != ERROR_HANDLE_EOF) result = Fail(LastError());
  } else {
    result = static_cast<size_t>(got);
  }
  ::SetFilePointerEx(h, pos, nullptr, FILE_BEGIN);
  return result;
}

Result<FileStat> File::Stat() const {
  if (!IsOpen()) return Fail(SystemError(ERROR_INVALID_HANDLE));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle_), &info)) return Fail(LastError());
  return fromHandleInfo(baseName(name_), info);
}

Error File::Close() {
  if (!IsOpen()) return SystemError(ERROR_INVALID_HANDLE);
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  handle_ = kInvalidHandle;
  if (!::CloseHandle(h)) return LastError();
  return Error();
}

}  // namespace ridover::fs
