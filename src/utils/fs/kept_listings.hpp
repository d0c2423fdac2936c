#pragma once
// Folder listings kept between two passes over the same tree, so that the
// second pass (a walk) takes a folder it finds unchanged from the first
// instead of listing it again. Packed, and held to a budget of bytes: past
// it, the second pass simply lists again.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/fs/filesystem.hpp"

namespace ridover::fs {

class KeptListings {
 public:
  // A folder changed this recently may change again within the same tick of
  // the file system's clock and keep its modification time: its listing is
  // not kept.
  static constexpr std::chrono::seconds kSettled{5};
  // A kept listing serves only this long after Begin: the status of the
  // entries it holds is as old as it is.
  static constexpr std::chrono::seconds kFresh{60};

  explicit KeptListings(size_t budgetBytes) : budget_(budgetBytes) {}

  // Forgets every listing; those kept from now on are of folders whose status
  // was read after `before`.
  void Begin(TimePoint before);
  // Keeps a copy of `entries`, the listing of `path`, whose own status
  // `folder` was read before it was listed. False when it does not fit the
  // budget, when a listing of `path` is kept already, or when the folder had
  // changed within kSettled of the time given to Begin.
  bool Keep(const std::string& path, const FileStat& folder, const std::vector<FileStat>& entries);
  // The listing kept for `path`, which is forgotten here; none at all once
  // `now` is kFresh past the time given to Begin.
  std::optional<Listing> Take(const std::string& path, TimePoint now);
  void Clear();
  size_t Bytes() const { return used_; }

 private:
  struct Packed {
    int64_t size;
    int64_t modTime;  // nanoseconds since the epoch
    uint64_t volume;
    uint64_t index;
    uint32_t mode;
    uint32_t perm;
    uint32_t nameEnd;  // in `names`, where this entry's name ends
  };
  struct Kept {
    FileStat folder;
    std::string names;  // every entry's name, one after the other
    std::vector<Packed> entries;
    size_t bytes = 0;
  };

  size_t budget_;
  size_t used_ = 0;
  TimePoint before_ = TimePoint::min();
  std::unordered_map<std::string, Kept> kept_;
};

}  // namespace ridover::fs
