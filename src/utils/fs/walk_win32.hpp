#pragma once
// The Windows walk, by folder handles checked against their listing; made by
// the Windows file system.
#include <memory>
#include <string>

#include "utils/fs/filesystem.hpp"

namespace ridover::fs {

std::unique_ptr<Walk> NewWin32Walk(const std::string& root);

}  // namespace ridover::fs
