#pragma once
// A 32-bit agent on 64-bit Windows runs under WOW64: the shadow-copy service
// refuses 32-bit requesters there, and the system quietly redirects a 32-bit
// program's file access from the system folder (System32) to the 32-bit one
// (SysWOW64), even through long-path names.

namespace ridover {

#ifdef _WIN32
// Whether this process runs under WOW64; asked of the system once.
bool UnderWow64();

// While one lives, file access on this thread reaches the system folder
// itself. Only around file calls: DLL loading (and whatever loads a DLL late)
// needs the redirection, so it is put back at once.
class NativeFileAccess {
 public:
  NativeFileAccess();
  ~NativeFileAccess();
  NativeFileAccess(const NativeFileAccess&) = delete;
  NativeFileAccess& operator=(const NativeFileAccess&) = delete;

 private:
  void* old_ = nullptr;
  bool off_ = false;
};
#else
inline bool UnderWow64() { return false; }
class NativeFileAccess {};
#endif

}  // namespace ridover
