// The snapshot provider of the Windows build: COM from ole32, string release
// from OleAut32, the backup-components creator and the properties release from
// vssapi.dll, the version text from the file layer.
//
// The libraries are loaded and the functions looked up once, when the process
// starts, and only read afterwards. A library or function that cannot be had
// leaves its pointer null; the layer then fails the call that needs it with
// an error, so a snapshot attempt ends cleanly and the file is tried again at
// the next scan.
//
// On 32-bit Windows every one of these functions uses stdcall, which is the
// convention the seam declares there (RIDOVER_COMCALL); on 64-bit Windows
// there is one convention.
// First: windows.h defines macros named like the layer's own constants.
#include "base/wow64.hpp"
#include "utils/fs/fs.hpp"
#include "utils/vss/com.hpp"
#include "utils/vss/provider_win32.hpp"

#include <windows.h>

#include <type_traits>

namespace ridover::vss {

static_assert(std::is_same_v<HMODULE, HINSTANCE__*>, "the header names HMODULE by its structure");

namespace {

// The system's own libraries come from the system folder only.
HMODULE loadSystemLibrary(const wchar_t* name) {
  HMODULE m = ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Systems without the restricted search (XP, 2003 unpatched) refuse the
  // flag as an invalid parameter; there the plain search finds the system's.
  if (m == nullptr && ::GetLastError() == ERROR_INVALID_PARAMETER) m = ::LoadLibraryW(name);
  return m;
}

// The snapshot library from the executable's folder or the system folder, but
// never from the working folder or the search path.
HMODULE loadVssLibrary() {
  HMODULE m = ::LoadLibraryExW(L"vssapi.dll", nullptr,
                               LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (m == nullptr && ::GetLastError() == ERROR_INVALID_PARAMETER) m = ::LoadLibraryW(L"vssapi.dll");
  return m;
}

template <class F>
void lookUp(F& out, HMODULE module, const char* name) {
  if (module == nullptr || out != nullptr) return;
  out = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

Provider load() {
  const HMODULE ole32 = loadSystemLibrary(L"ole32.dll");
  const HMODULE oleaut = loadSystemLibrary(L"OleAut32.dll");
  Provider p = FromVssModule(loadVssLibrary());
  lookUp(p.CoInitialize, ole32, "CoInitialize");
  lookUp(p.CoInitializeSecurity, ole32, "CoInitializeSecurity");
  lookUp(p.CoUninitialize, ole32, "CoUninitialize");
  lookUp(p.SysFreeString, oleaut, "SysFreeString");
  p.GetVersion = &fs::GetVersion;
  p.UnderWow64 = &UnderWow64;
  return p;
}

}  // namespace

Provider FromVssModule(HMODULE vss) {
  Provider p;
  lookUp(p.VssFreeSnapshotProperties, vss, "VssFreeSnapshotProperties");
  // Later systems' libraries may export the release only under the name their
  // headers' inline VssFreeSnapshotProperties forwards to.
  lookUp(p.VssFreeSnapshotProperties, vss, "VssFreeSnapshotPropertiesInternal");
  for (const char* name : kCreatorExports) lookUp(p.CreateVssBackupComponents, vss, name);
  return p;
}

const Provider& PlatformProvider() {
  static const Provider p = load();
  return p;
}

namespace {
// Resolved when the process starts rather than at the first snapshot.
[[maybe_unused]] const Provider& kLoadedAtStart = PlatformProvider();
}  // namespace

}  // namespace ridover::vss
