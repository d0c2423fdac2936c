#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "base/wow64.hpp"

namespace ridover {

bool UnderWow64() {
  static const bool wow64 = [] {
    BOOL yes = FALSE;
    return ::IsWow64Process(::GetCurrentProcess(), &yes) && yes;
  }();
  return wow64;
}

NativeFileAccess::NativeFileAccess() {
  if (UnderWow64()) off_ = ::Wow64DisableWow64FsRedirection(&old_);
}

NativeFileAccess::~NativeFileAccess() {
  if (!off_) return;
  // The caller reads the error of the file call it made inside.
  const DWORD err = ::GetLastError();
  ::Wow64RevertWow64FsRedirection(old_);
  ::SetLastError(err);
}

}  // namespace ridover
