#pragma once
// The names under which vssapi.dll exports its creator of the
// backup-components object: a C++ function, so its name carries the
// decoration of the architecture it was built for. The 32-bit name is the one
// the product (i686) looks up; a 64-bit library decorates the same function
// for its own pointers and calling convention.
namespace ridover::vss {

inline constexpr const char* kCreatorExport32 = "?CreateVssBackupComponents@@YGJPAPAVIVssBackupComponents@@@Z";
inline constexpr const char* kCreatorExport64 = "?CreateVssBackupComponents@@YAJPEAPEAVIVssBackupComponents@@@Z";

#if defined(_WIN64)
inline constexpr const char* kCreatorExports[] = {kCreatorExport64, kCreatorExport32};
#else
inline constexpr const char* kCreatorExports[] = {kCreatorExport32};
#endif

}  // namespace ridover::vss
