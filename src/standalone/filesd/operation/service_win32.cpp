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

}  // namespace ridover::operation
