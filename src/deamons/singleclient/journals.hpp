#pragma once
// A client's three journals beside its tree: the last uploads shown to the
// user (".mods"), the paths whose sending began since the tree was last saved
// (".flog"), and the keys of blocks known to be on the server (".bcache").
// None of the operations fails: each logs what went wrong and the client
// carries on with what it holds in memory.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "utils/forgetfulCache/forgetfulCache.hpp"
#include "utils/fs/filesystem.hpp"

namespace ridover::singleclient {

// One recorded upload.
struct FolderModification {
  std::string Path;
  int64_t Size = 0;
  std::string Date;  // "07:05 03 Feb 2017", local time

  bool operator==(const FolderModification&) const = default;
};

// Progress of one file being uploaded; only in memory.
struct UploadDescriptor {
  std::string Path;
  int64_t Uploaded = 0;
  uint64_t Size = 0;
};

// How many modifications are kept.
inline constexpr size_t kMaxModifications = 30;
// Bounds for reading the journals back; far above what they hold.
inline constexpr size_t kMaxModsLogSize = 16u << 20;
inline constexpr size_t kMaxFilesLogSize = 256u << 20;

// "15:04 02 Jan 2006" of `t` in local time, with English month abbreviations
// whatever the machine's locale.
std::string ModificationDate(TimePoint t);

// The JSON texts of the journals, and their decoding (errors say what is
// wrong; a JSON null is an empty list).
std::string EncodeModifications(const std::deque<FolderModification>& mods);
Result<std::vector<FolderModification>> DecodeModifications(std::string_view text);
std::string EncodePaths(const std::vector<std::string>& paths);
Result<std::vector<std::string>> DecodePaths(std::string_view text);

class Journals {
 public:
  Journals(fs::FileSystem& files, std::string installPath, std::string repoID);

  // installPath joined with repoID followed by `suffix`.
  std::string statePath(std::string_view suffix) const;

  // ---- modifications (".mods"), guarded by modsLock ----
  void loadModsLog();
  // `durable`: forced to disk before it replaces the old file. The save
  // after each upload is not: the files log's save before the next file
  // is, and the list shown to the user does not need a second sync per file
  // (the checkpoints and the end of a scan save it durably).
  void saveModsLog(bool durable = true);
  // Puts `m` at the front and drops entries beyond 30 at the back.
  void recordModification(FolderModification m);
  std::vector<FolderModification> GetLastMods() const;

  // ---- pending paths (".flog"); used by the scan task only ----
  void loadFilesLog();
  void saveFilesLog();
  std::vector<std::string> pending;

  // ---- blocks cache (".bcache"); used by the scan task only ----
  void saveBlocksCache(const forgetfulCache::ForgetfulCache& cache);

 private:
  fs::FileSystem& files_;
  const std::string installPath_;
  const std::string repoID_;

  mutable std::mutex modsLock_;
  std::deque<FolderModification> modCache_;
};

}  // namespace ridover::singleclient
