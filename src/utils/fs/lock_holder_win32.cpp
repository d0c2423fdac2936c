// Test support: holds a file open with no sharing at all, as a program that
// wants it to itself does.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "utils/fs/lock_holder.hpp"
#include "utils/fs/paths_win32.hpp"

namespace ridover::fs::testing {

ExclusiveHolder::ExclusiveHolder(const std::string& path) {
  Result<std::wstring> w = NativePath(path);
  if (!w) {
    err_ = w.error();
    return;
  }
  HANDLE h = ::CreateFileW(w->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    err_ = LastError();
    return;
  }
  handle_ = reinterpret_cast<intptr_t>(h);
}

ExclusiveHolder::~ExclusiveHolder() { Release(); }

void ExclusiveHolder::Release() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

}  // namespace ridover::fs::testing
