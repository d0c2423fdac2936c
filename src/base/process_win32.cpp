#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "base/fatal.hpp"

namespace ridover::platform {

// TerminateProcess rather than ExitProcess: the loader's exit path runs the
// DLLs' detach handlers, which may wait for locks held by other tasks.
void ImmediateExit(int code) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
  for (;;) ::Sleep(INFINITE);
}

}  // namespace ridover::platform
