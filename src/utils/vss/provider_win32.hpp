#pragma once
// The Windows provider's reading of vssapi.dll, and the names under which the
// library exports its creator of the backup-components object: a C++
// function, so its name carries the decoration of the architecture it was
// built for. The 32-bit name is the one the product (i686) looks up; a 64-bit
// library decorates the same function for its own pointers and calling
// convention. Later systems' libraries may instead export only the plain C
// function their headers' inline creator calls (stdcall on 32-bit Windows,
// where it is still exported without the argument size), tried last.
#include "utils/vss/com.hpp"

// What windows.h calls HMODULE; named here so that this header can come
// before windows.h, whose macros clash with the layer's constants.
struct HINSTANCE__;

namespace ridover::vss {

inline constexpr const char* kCreatorExport32 = "?CreateVssBackupComponents@@YGJPAPAVIVssBackupComponents@@@Z";
inline constexpr const char* kCreatorExport64 = "?CreateVssBackupComponents@@YAJPEAPEAVIVssBackupComponents@@@Z";
inline constexpr const char* kCreatorExportInternal = "CreateVssBackupComponentsInternal";

#if defined(_WIN64)
inline constexpr const char* kCreatorExports[] = {kCreatorExport64, kCreatorExport32, kCreatorExportInternal};
#else
inline constexpr const char* kCreatorExports[] = {kCreatorExport32, kCreatorExportInternal};
#endif

// The creator and the properties' release of a loaded vssapi module (null
// when none was loaded), each null where the module does not export it; the
// provider's other functions are left null.
Provider FromVssModule(HINSTANCE__* vss);

}  // namespace ridover::vss
