/*
 * Holds packed copies of folder listings between Begin and Take, within a byte budget. Keep stores
 * one listing per path, with all entry names joined in one string and end offsets into it; Take
 * removes that listing and unpacks it, and once kFresh has passed since Begin it drops everything.
 * used_ sums the estimated bytes held.
 */
#include "utils/fs/kept_listings.hpp"

namespace ridover::fs {

void KeptListings::Begin(TimePoint before) {
  Clear();
  before_ = before;
}

bool KeptListings::Keep(const std::string& path, const FileStat& folder, const std::vector<FileStat>& entries) {
  // before_ is min until Begin, and the check on it comes first so that before_ - kSettled is
  // never taken from min. With Begin at T, a folder modified at T-5s is kept and one modified at
  // T-4s is refused.
  if (before_ == TimePoint::min() || !folder.IsDir() || !folder.HasIdentity() || folder.ModTime > before_ - kSettled)
    return false;
  size_t nameBytes = 0;
  for (const auto& e : entries) nameBytes += e.Name.size();
  // The map's node and the folder's record count as well, roughly.
  const size_t bytes = entries.size() * sizeof(Packed) + nameBytes + 2 * path.size() + sizeof(Kept) + 64;
  // nameEnd is 32-bit, so the joined names must fit in it.
  if (used_ + bytes > budget_ || nameBytes > UINT32_MAX || kept_.contains(path)) return false;
  Kept k;
  k.folder = folder;
  k.bytes = bytes;
  k.names.reserve(nameBytes);
  k.entries.reserve(entries.size());
  for (const auto& e : entries) {
    k.names += e.Name;
    // nameEnd is cumulative: the names "a" then "bc" give 1 and 3.
    k.entries.push_back(Packed{
        .size = e.Size,
        .modTime = std::chrono::duration_cast<std::chrono::nanoseconds>(e.ModTime.time_since_epoch()).count(),
        .volume = e.Volume,
        .index = e.Index,
        .mode = e.Mode,
        .perm = e.Perm,
        .nameEnd = static_cast<uint32_t>(k.names.size()),
    });
  }
  kept_.emplace(path, std::move(k));
  used_ += bytes;
  return true;
}

std::optional<Listing> KeptListings::Take(const std::string& path, TimePoint now) {
  if (kept_.empty()) return std::nullopt;
  if (now > before_ + kFresh) {
    Clear();
    return std::nullopt;
  }
  auto node = kept_.extract(path);
  if (node.empty()) return std::nullopt;
  Kept& k = node.mapped();
  used_ -= k.bytes;
  Listing out{.folder = std::move(k.folder), .entries = {}};
  out.entries.reserve(k.entries.size());
  uint32_t start = 0;
  for (const Packed& p : k.entries) {
    FileStat e;
    e.Name = k.names.substr(start, p.nameEnd - start);
    e.Size = p.size;
    e.ModTime = TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(p.modTime)));
    e.Mode = p.mode;
    e.Perm = p.perm;
    e.Volume = p.volume;
    e.Index = p.index;
    out.entries.push_back(std::move(e));
    start = p.nameEnd;
  }
  return out;
}

void KeptListings::Clear() {
  kept_.clear();
  used_ = 0;
}

}  // namespace ridover::fs
