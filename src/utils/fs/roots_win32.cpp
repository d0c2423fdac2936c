// The fixed drives of the machine. The library and its two functions are
// looked up anew on every call, and every failure gives no list.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "base/utf16.hpp"
#include "utils/fs/fs.hpp"

namespace ridover::fs {

std::optional<std::vector<std::string>> GetRoots() {
  using GetLogicalDriveStringsFn = DWORD(WINAPI*)(DWORD, wchar_t*);
  using GetDriveTypeFn = UINT(WINAPI*)(const wchar_t*);
  HMODULE kernel = ::LoadLibraryW(L"kernel32.dll");
  if (kernel == nullptr) return std::nullopt;
  auto driveStrings = reinterpret_cast<GetLogicalDriveStringsFn>(
      reinterpret_cast<void*>(::GetProcAddress(kernel, "GetLogicalDriveStringsW")));
  auto driveType =
      reinterpret_cast<GetDriveTypeFn>(reinterpret_cast<void*>(::GetProcAddress(kernel, "GetDriveTypeW")));
  std::optional<std::vector<std::string>> roots;
  if (driveStrings != nullptr && driveType != nullptr) {
    constexpr DWORD kUnits = 1024;
    wchar_t buf[kUnits] = {};
    const DWORD n = driveStrings(kUnits, buf);
    if (n != 0 && n <= kUnits) {
      roots.emplace();
      size_t start = 0;
      for (size_t i = 0; i < n; ++i) {
        if (buf[i] != 0) continue;
        if (i > start) {
          std::wstring asked(buf + start, i - start);
          const std::string root = UTF16ToUTF8(std::u16string_view(
              reinterpret_cast<const char16_t*>(asked.data()), asked.size()));
          // Asked about as the engine composes paths on a root: "C:\" + "/".
          asked.push_back(L'/');
          if (driveType(asked.c_str()) == DRIVE_FIXED) roots->push_back(root);
        }
        start = i + 1;
      }
    }
  }
  ::FreeLibrary(kernel);
  return roots;
}

}  // namespace ridover::fs
