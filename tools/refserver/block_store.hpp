#pragma once
// Content-addressed block files: blocks/<first two digits>/<key>. A block is
// stored only when its content hashes to the key it was announced with, and is
// written through a temporary file so a crash of the server never leaves half
// a block under a valid name. Blocks are not forced to disk one by one: the
// file version that names them makes them durable (MakeDurable) before it is
// recorded, so the disk is waited for once per version. A block found on the
// disk rather than written by this run (an earlier run may have been killed
// before it forced it) is forced too, the first time a version names it.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ridover::refserver {

// Returned by Put when the content does not hash to the announced key.
extern const Error errWrongHash;
// Returned for a key that is not 64 lowercase hexadecimal digits.
extern const Error errBadKey;

// True for 64 lowercase hexadecimal digits, the only form a block key takes
// (and the only text that may become a file name here).
bool ValidBlockKey(std::string_view key);

// The key of a block's content.
std::string KeyOf(std::span<const uint8_t> content);

// Forces a file's content, or the names in a folder, to disk (fsync).
Error ForceToDisk(const std::filesystem::path& path, bool folder);
using Forcer = std::function<Error(const std::filesystem::path& path, bool folder)>;

class BlockStore {
 public:
  // `force` is ForceToDisk but where a test watches what is forced.
  explicit BlockStore(std::filesystem::path dir, Forcer force = ForceToDisk)
      : dir_(std::move(dir)), force_(std::move(force)) {}

  // Checks the key against the content, then stores the content under it.
  Error Put(std::string_view key, std::span<const uint8_t> content);
  // The stored content, read from the disk.
  Result<std::string> Get(std::string_view key) const;
  // The same, from memory when the block is among the last ones this store
  // wrote (up to kRecentBytes of them): the check of a file version that
  // follows its blocks reads them back without going to the disk.
  Result<std::string> GetRecent(std::string_view key) const;
  static constexpr size_t kRecentBytes = 4 << 20;
  bool Has(std::string_view key) const;
  std::filesystem::path PathOf(std::string_view key) const;
  // Forces to disk the blocks among `keys` that this store has not forced
  // yet, whether it wrote them or found them on the disk: their content, and
  // their names in their folders.
  Error MakeDurable(const std::vector<std::string>& keys);
  // How many written blocks wait for MakeDurable.
  size_t Unsynced() const;

 private:
  std::filesystem::path dir_;
  Forcer force_;
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> unsynced_;  // keys written, not yet forced to disk
  std::set<std::string, std::less<>> forced_;    // keys forced by this store (for as long as it runs)
  bool newFolder_ = false;                       // a prefix folder made since the last MakeDurable
  std::deque<std::pair<std::string, std::string>> recent_;  // key and content, oldest first
  size_t recentBytes_ = 0;
};

}  // namespace ridover::refserver
