#pragma once
// Path and version texts of the Windows build, kept as portable string logic so
// that every host can build and test them, and their counterparts for this
// build. Nothing here makes a system call.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace ridover::fs {

// Long-path form of `s` for the Windows file functions: every "/" becomes a
// backslash, and the "\\?\" prefix goes in front unless `s` already begins with
// two backslashes (a UNC or an already-prefixed path). The test looks at the
// input, so "//srv/share" is not taken as UNC. Nothing else is normalised.
std::string getMappedName(std::string_view s);

// The volume part at the front of a Windows path: the drive letter and colon
// ("C:"), the server-and-share part of a UNC path ("\\srv\share", either
// separator), otherwise empty. A view into `path`, separators as written.
std::string_view VolumeName(std::string_view path);

// A repository path cleaned by the Windows rules: "/" becomes a backslash, runs
// of separators collapse, "." goes, ".." removes the element before it, and a
// trailing separator goes except at a volume root: `C:/Data//x/../y/` gives
// `C:\Data\y`, `C:/` gives `C:\`. A relative path stays relative: `a/../C:/x`
// gives `.\C:\x`, not a path on drive C:.
std::string CleanWindowsPath(std::string_view path);

// The same for a POSIX path, where only "/" separates: `/srv//x/../y/` gives
// `/srv/y`.
std::string CleanPosixPath(std::string_view path);

// The cleaning rule of the platform this build runs on, for a repository path
// given by the user.
std::string CleanRepositoryPath(std::string_view path);

// Whether `path` names one file whatever the current folder and drive are, by
// the Windows rules: a drive letter, a colon and a separator (`C:\x`, `C:/x`),
// or two separators in front (a UNC path `\\srv\share\x` and the long-path and
// device forms `\\?\...`, `\\.\...`; either separator). `C:x` (the current
// folder of drive C:) and `\x` (the root of the current drive) depend on the
// process's state and are not absolute.
bool IsAbsoluteWindowsPath(std::string_view path);

// The same by the POSIX rule: a leading "/".
bool IsAbsolutePosixPath(std::string_view path);

// The rule of the platform this build runs on, for a file name given in a
// setting.
bool IsAbsolutePath(std::string_view path);

// The part of `path` after its last separator, by the Windows rules (either
// separator): `C:\Windows` gives `Windows`, `C:\` the empty text, and a value
// without a separator (`C:`) is its own name. A view into `path`.
std::string_view LastElementWindows(std::string_view path);

// The same where only "/" separates: a backslash is a name character.
std::string_view LastElementPosix(std::string_view path);

// The rule of the platform this build runs on, for a path given by the user.
std::string_view LastElement(std::string_view path);

// The time of a Windows FILETIME value (100-nanosecond intervals since
// 1601-01-01 UTC, as one 64-bit number). The time point holds about 292 years
// either side of 1970, less than FILETIME's range: a time before the earliest
// time point (FILETIME 0 among them, which file systems give a file without a
// time) becomes TimePoint::min(), one after the latest TimePoint::max().
TimePoint TimeFromFileTime(uint64_t ticks);

// "Windows %d.%d" from the value of the Windows GetVersion call: the major
// version is the lowest byte, the minor version the second-lowest.
std::string WindowsVersionText(uint32_t version);

// "Linux %d.%d" from a kernel release such as "6.1.0-18-amd64".
std::string LinuxVersionText(std::string_view release);

}  // namespace ridover::fs
