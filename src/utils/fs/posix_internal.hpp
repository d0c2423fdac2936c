#pragma once
// Helpers shared by the POSIX files of this package; not for other packages.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "utils/fs/fs.hpp"

namespace ridover::fs::posix {

// The status record of `st` under the base name `name`.
FileStat toFileStat(std::string name, const struct stat& st);
// True when another owner holds a write lock over the whole file.
bool heldExclusively(int fd);
// The entries of the open folder `folder` as ReadDir gives them (links not
// followed, sorted by name); `folder` stays open.
Result<std::vector<FileStat>> listFolder(int folder);

}  // namespace ridover::fs::posix
