#pragma once
// A bounded set of text keys (the block keys the server is known to hold)
// that stores to and loads from a plain text file: the count, then one key per
// line in ascending byte order. Once `capacity` keys have been accepted, new
// ones are refused silently; the only cost of forgetting is a question to the
// server.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "utils/fs/filesystem.hpp"

namespace ridover::forgetfulCache {

// The longest line Load accepts, without its line end.
inline constexpr size_t kMaxLineLength = 65536;

class ForgetfulCache {
 public:
  virtual ~ForgetfulCache() = default;
  virtual void Add(std::string_view key) = 0;
  virtual uint64_t Capacity() const = 0;
  virtual void Clear() = 0;
  virtual bool Get(std::string_view key) const = 0;
  virtual uint64_t Len() const = 0;
  virtual Error Load(const std::string& path) = 0;
  virtual Error Store(const std::string& path) const = 0;
};

// Two generations: the keys loaded from the file, kept sorted in one block of
// text and searched by bisection, and the keys added since, in a hash set.
// Nothing moves between them until the next Store and Load. Not locked: one
// task at a time.
class BasicFCache final : public ForgetfulCache {
 public:
  // The cache file is read and written through `files`.
  explicit BasicFCache(uint64_t capacity = 0, fs::FileSystem& files = fs::Default())
      : capacity_(capacity), files_(&files) {}

  // Counts the key (a key added twice counts twice) and keeps it, while fewer
  // than `capacity` have been accepted since the last clear or load.
  void Add(std::string_view key) override;
  uint64_t Capacity() const override { return capacity_; }
  void Clear() override;
  // Allocates nothing.
  bool Get(std::string_view key) const override;
  uint64_t Len() const override { return len_; }
  // Replaces the content with the file's. A file shorter than its count is
  // not an error; a line over kMaxLineLength bytes is, keeping the keys before
  // it. The file must be sorted, as Store writes it.
  Error Load(const std::string& path) override;
  // Writes the content (created with default permissions, emptied first) and
  // flushes it to disk before closing, so that the caller can rename it over
  // the previous file.
  Error Store(const std::string& path) const override;

  // Holds on to every key already held.
  void SetCapacity(uint64_t n) { capacity_ = n; }

 private:
  struct keyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  size_t oldCount() const { return oldEnds_.size(); }
  std::string_view oldKey(size_t i) const {
    const uint64_t begin = i == 0 ? 0 : oldEnds_[i - 1];
    return std::string_view(oldText_).substr(begin, oldEnds_[i] - begin);
  }

  uint64_t capacity_ = 0;
  fs::FileSystem* files_;
  uint64_t len_ = 0;
  // oldElements: the loaded keys back to back in oldText_, key i ending at
  // oldEnds_[i]; one allocation each instead of one per key.
  std::string oldText_;
  std::vector<uint64_t> oldEnds_;
  std::unordered_set<std::string, keyHash, std::equal_to<>> newElements_;
};

}  // namespace ridover::forgetfulCache
