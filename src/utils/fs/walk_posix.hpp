#pragma once
// The POSIX walk, by open folder handles; made by the POSIX file system.
#include <memory>
#include <string>

#include "utils/fs/filesystem.hpp"

namespace ridover::fs {

std::unique_ptr<Walk> NewPosixWalk(const std::string& root);

}  // namespace ridover::fs
