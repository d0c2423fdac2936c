#pragma once
// Rebuilds a repository's newest versions in a folder, block by block. Every
// block is checked against its key and every file against its recorded size
// and whole-file hash before it takes its final name, and a recorded path can
// never reach outside the target folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tools/refserver/block_store.hpp"
#include "tools/refserver/store.hpp"

namespace ridover::refserver {

// Accepts a relative path made of "/"-separated names; refuses an empty path,
// an absolute one, empty, "." and ".." components and NUL bytes.
Error CheckRelativePath(std::string_view path);

struct RestoreReport {
  int64_t files = 0;
  int64_t folders = 0;
  uint64_t bytes = 0;
  std::vector<std::string> errors;  // one line per entry that was not restored
};

// Restores what Store::Latest lists for `repoId` below `target` (created when
// missing). Entries that fail are reported and skipped; the call itself fails
// only when the versions cannot be listed or the target cannot be opened.
Result<RestoreReport> Restore(Store& store, const BlockStore& blocks, const std::string& repoId,
                              const std::filesystem::path& target);

}  // namespace ridover::refserver
