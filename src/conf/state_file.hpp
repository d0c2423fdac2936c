#pragma once
// Replacing a whole state file so that a crash never leaves it half written.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ridover::conf {

// Writes `data` to a new temporary file beside `path` (created with `mode`),
// flushes it to disk, closes it, removes the old `path` and renames the
// temporary file into its place. On failure the temporary file is removed and
// the old file is untouched unless the failure came after its removal.
Error WriteStateFile(const std::string& path, std::string_view data, mode_t mode = 0600);

}  // namespace ridover::conf
