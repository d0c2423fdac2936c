#pragma once
// The settings folder's file helpers: where the settings and the user folders
// are, folder creation, and copying an older settings folder into place. Every
// helper takes the file system, so a test can make a chosen path fail.
#include <string>

#include "base/error.hpp"
#include "utils/fs/filesystem.hpp"

namespace ridover::vadadodi {

// "Files.conf" in the settings folder.
std::string settingsFile();

// The folder of `username` below the settings folder.
std::string userFolder(const std::string& username);

// `name` joined to `folder` with a forward slash.
std::string joinPath(const std::string& folder, const std::string& name);

// True when `path` exists; false without error when it does not; false with the
// error when it cannot be examined.
Result<bool> pathExists(const std::string& path, fs::FileSystem& files = fs::Default());

// Creates `path` and its missing parents with `mode`; an existing folder is
// fine.
Error mkdirAll(const std::string& path, unsigned mode, fs::FileSystem& files = fs::Default());

// Copies the tree under `src` over `dest`: folders made with bits 0700 (an
// existing one is reused), files overwritten with bits 0600. Stops at the
// first file that cannot be copied (a named pipe or a device among them, which
// is never waited on); returns false then, or when `src` cannot be examined,
// and keeps what was copied.
bool CopyDirectory(const std::string& src, const std::string& dest, fs::FileSystem& files = fs::Default());

}  // namespace ridover::vadadodi
