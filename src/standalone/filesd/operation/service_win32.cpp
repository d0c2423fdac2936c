// First: windows.h defines the service constants as macros of the same
// names and values, which must not meet their declarations.
#include "standalone/filesd/operation/service.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>


namespace ridover::operation {

// The handle is kept for the life of the process: the source stays open for
// the service's whole run, and nothing is written to it.
Error OpenEventSource() {
  static HANDLE source = nullptr;
  if (source != nullptr) return {};
  source = ::RegisterEventSourceW(nullptr, L"Ridover");
  if (source == nullptr) return SystemError(static_cast<int>(::GetLastError()));
  return {};
}

Error EnableBackupPrivilege() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
    return SystemError(static_cast<int>(::GetLastError()));
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  Error result;
  if (!::LookupPrivilegeValueW(nullptr, L"SeBackupPrivilege", &tp.Privileges[0].Luid)) {
    result = SystemError(static_cast<int>(::GetLastError()));
  } else if (!::AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr)) {
    result = SystemError(static_cast<int>(::GetLastError()));
  } else if (::GetLastError() == ERROR_NOT_ALL_ASSIGNED) {
    // The call succeeds for a token that does not hold the privilege at all.
    result = SystemError(ERROR_NOT_ALL_ASSIGNED);
  }
  ::CloseHandle(token);
  return result;
}

}  // namespace ridover::operation
