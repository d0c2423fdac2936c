// Stub until the Windows platform layer lands: the drives cannot be listed.
#include "utils/fs/fs.hpp"

namespace ridover::fs {

std::optional<std::vector<std::string>> GetRoots() { return std::nullopt; }

}  // namespace ridover::fs
