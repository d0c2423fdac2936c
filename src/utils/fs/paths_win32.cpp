#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cerrno>

#include "base/utf16.hpp"
#include "utils/fs/names.hpp"
#include "utils/fs/paths_win32.hpp"

namespace ridover::fs {
namespace {

bool isSep(char c) { return c == '/' || c == '\\'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Bit 29 marks a code defined by an application rather than by the system.
constexpr int kApplicationCode = 1 << 29;

}  // namespace

std::string MappedPath(const std::string& name) {
  const bool drive = name.size() >= 3 && isLetter(name[0]) && name[1] == ':' && isSep(name[2]);
  const bool twoBackslashes = name.size() >= 2 && name[0] == '\\' && name[1] == '\\';
  if (drive || twoBackslashes) {
    // The engine composes paths on a drive root as "C:\" + "/" + name; the
    // long-path form passes every separator to the system as it is, and an
    // empty element there names nothing, so runs of separators become one
    // (after the leading two of a UNC or prefixed path).
    const std::string mapped = getMappedName(name);
    std::string out;
    out.reserve(mapped.size());
    for (size_t i = 0; i < mapped.size(); ++i) {
      if (i >= 2 && mapped[i] == '\\' && out.back() == '\\') continue;
      out.push_back(mapped[i]);
    }
    return out;
  }
  std::string out = name;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

Result<std::wstring> WidePath(const std::string& name) {
  if (name.find('\0') != std::string::npos) return Fail(SystemError(ERROR_INVALID_PARAMETER));
  const std::optional<std::u16string> units = UTF8ToUTF16(name);
  if (!units) return Fail(SystemError(ERROR_INVALID_NAME));
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  return std::wstring(reinterpret_cast<const wchar_t*>(units->data()), units->size());
}

Result<std::wstring> NativePath(const std::string& name) { return WidePath(MappedPath(name)); }

Error LastError() {
  const DWORD code = ::GetLastError();
  // A failure that set no code is still a failure.
  return SystemError(code != 0 ? static_cast<int>(code) : static_cast<int>(ERROR_GEN_FAILURE));
}

int WindowsCodeOfErrno(int code) {
  switch (code) {
    case 0: return 0;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_DIRECTORY;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOSPC: return ERROR_DISK_FULL;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EIO: return ERROR_GEN_FAILURE;
    default: return kApplicationCode | code;
  }
}

}  // namespace ridover::fs
