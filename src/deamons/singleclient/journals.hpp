#pragma once
// A client's three journals beside its tree: the last uploads shown to the
// user (".mods"), the paths whose sending began since the tree was last saved
// (".flog"), and the keys of blocks known to be on the server (".bcache").
// None of the operations fails: each logs what went wrong and the client
// carries on with what it holds in memory.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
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

// Saves one state file on a task of its own, so that whoever changes the
// content goes on while the disk works. A request made while a save runs is
// served by the next save, together with every other request made meanwhile:
// a burst costs one replacement. Saves never overlap, and each request is
// followed by a save that begins after it (and so includes what was asked).
// The task starts with the first request and finishes what was asked before
// it ends.
class CoalescingWriter {
 public:
  // `save(durable)` writes the content as it is when called.
  CoalescingWriter(std::string name, std::function<void(bool durable)> save);
  ~CoalescingWriter();
  CoalescingWriter(const CoalescingWriter&) = delete;
  CoalescingWriter& operator=(const CoalescingWriter&) = delete;

  // Asks for a save; `durable` asks for it to be forced to disk. Returns the
  // request's ticket.
  uint64_t Schedule(bool durable);
  // Returns once a save begun after the request `ticket` has ended.
  void Wait(uint64_t ticket);
  // Schedule and Wait.
  void Flush(bool durable) { Wait(Schedule(durable)); }
  // Returns once every request made so far has had its save.
  void WaitAll();
  // How many saves have ended.
  uint64_t Saves() const;

 private:
  void run(std::stop_token stop);

  const std::string name_;
  const std::function<void(bool)> save_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  uint64_t requested_ = 0;  // tickets handed out
  uint64_t served_ = 0;     // every ticket up to this one has had its save
  uint64_t saves_ = 0;
  bool durable_ = false;    // a request since the last save asked for a sync
  Task task_;               // last: it ends before the rest goes
};

class Journals {
 public:
  Journals(fs::FileSystem& files, std::string installPath, std::string repoID);

  // installPath joined with repoID followed by `suffix`.
  std::string statePath(std::string_view suffix) const;

  // ---- modifications (".mods"), guarded by modsLock ----
  void loadModsLog();
  // Saves the list as it is now and returns when it is saved. `durable`:
  // forced to disk before it replaces the old file.
  void saveModsLog(bool durable = true);
  // Asks for a save of the list and returns at once: the save after each
  // upload. It is not forced to disk: the checkpoints and the end of a scan
  // save durably, and a killed process loses nothing the kernel holds.
  void scheduleModsSave();
  const CoalescingWriter& modsWriter() const { return modsWriter_; }
  CoalescingWriter& modsWriter() { return modsWriter_; }
  // Puts `m` at the front and drops entries beyond 30 at the back.
  void recordModification(FolderModification m);
  std::vector<FolderModification> GetLastMods() const;

  // ---- pending paths (".flog"); used by the scan task only ----
  // Reads the files log; when a crash left it removed but its complete
  // replacement beside it, that replacement is taken.
  void loadFilesLog();
  // Saves `pending` as it is now and returns the save's result once it is on
  // disk.
  Error saveFilesLog();
  // Asks for a (durable) save of `pending` as it is now and returns at once.
  void scheduleFilesLogSave();
  // Returns once every save asked for so far has ended: before a request that
  // makes the server record an entry of the files log. An error when the last
  // save failed: what was asked may not be on disk, and nothing may be
  // recorded on the strength of it.
  Error waitFilesLog();
  std::vector<std::string> pending;

  // ---- blocks cache (".bcache"); used by the scan task only ----
  void saveBlocksCache(const forgetfulCache::ForgetfulCache& cache);

 private:
  fs::FileSystem& files_;
  const std::string installPath_;
  const std::string repoID_;

  void writeModsLog(bool durable);
  Error writeFilesLog();

  mutable std::mutex modsLock_;
  std::deque<FolderModification> modCache_;

  // The copy of `pending` the files log's next save writes.
  std::mutex flogMu_;
  std::vector<std::string> flogContent_;
  Error flogResult_;  // the last save's, under flogMu_

  // Last: their tasks end (after finishing what was asked) before the
  // content they save goes.
  CoalescingWriter modsWriter_;
  CoalescingWriter flogWriter_;
};

}  // namespace ridover::singleclient
