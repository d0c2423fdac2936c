#pragma once
// Shared by the Windows files of this package: how a UTF-8 path becomes the
// UTF-16 path handed to the API, and the error values of Windows codes.
#include <string>

#include "base/error.hpp"

namespace ridover::fs {

// The form a path is handed to the API in. A full path (a drive letter, a
// colon and a separator, or a path that begins with two backslashes) takes
// the long-path form of getMappedName, so it may be longer than MAX_PATH. The
// long-path form takes full paths only, so any other path (relative to the
// working folder, as the agent's own state files are) only has its "/" turned
// into backslashes and is resolved by the system as usual. Runs of
// separators in a long-path form become one: the system takes an empty
// element there literally.
std::string MappedPath(const std::string& name);

// `name` as NUL-terminated UTF-16, unchanged otherwise. A NUL inside gives
// ERROR_INVALID_PARAMETER and bytes that are no UTF-8 ERROR_INVALID_NAME,
// without any system call.
Result<std::wstring> WidePath(const std::string& name);

// WidePath of MappedPath.
Result<std::wstring> NativePath(const std::string& name);

// The error value of the calling thread's last Windows error.
Error LastError();

// The Windows code that means what an errno code means (ENOENT is
// ERROR_FILE_NOT_FOUND, ...). Codes without one get a value of their own in
// the range Windows leaves to applications, so they never collide with a
// system code.
int WindowsCodeOfErrno(int code);

}  // namespace ridover::fs
