#pragma once
// One repository client: keeps one backed-up root folder in step with the
// backup server. It owns its connection, its tree, its selection and its
// journals, and runs its tasks: the scan loop, the stepper, the keep-alive,
// the version reporter, the selection pusher and the first-scan timer.
//
// Lock order inside a client: greylistLock before statusLock; stepLock before
// the tree lock before saveTreeLock; a ticket before networkLock.
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "conf/agent_context.hpp"
#include "conf/config.hpp"
#include "data/exclusions/exclusion.hpp"
#include "data/greylist/greylist.hpp"
#include "deamons/singleclient/journals.hpp"
#include "deamons/singleclient/server_link.hpp"
#include "deamons/singleclient/state.hpp"
#include "deamons/singleclient/steps.hpp"
#include "deamons/singleclient/tree.hpp"
#include "protocol/connection.hpp"
#include "protocol/tracked_connection.hpp"
#include "utils/fakedir/path.hpp"
#include "utils/filesutils/webapi.hpp"
#include "utils/forgetfulCache/forgetfulCache.hpp"
#include "utils/fs/filesystem.hpp"
#include "utils/fs/kept_listings.hpp"
#include "utils/fs/vss_open.hpp"
#include "utils/hash/murmur3/murmur3.hpp"

namespace ridover::singleclient {

// The blocks cache holds at most this many block keys.
inline constexpr uint64_t kBlocksCacheCapacity = 1048576;
// A configuration without a packet size gets this one.
inline constexpr int32_t kDefaultNetworkPacketSize = 20480;
// A scan is requested this long after start at the latest.
inline constexpr auto kFirstScanDelay = std::chrono::hours(1);
// The walk saves the tree after this many changes.
inline constexpr int64_t kCheckpointChanges = 10;
// The selection pusher's first push after start, and its period.
inline constexpr auto kFirstSelectionPush = std::chrono::minutes(30);
inline constexpr auto kSelectionPushPeriod = std::chrono::hours(24);
// Files above this size save the tree as soon as they are recorded.
inline constexpr uint64_t kSaveTreeAfterFileSize = 52428800;
// The block size used when the configuration's is not positive or too large.
inline constexpr int64_t kFallbackBlockSize = 1 << 20;
// The largest block a SEND_BLOCK frame carries, with room for the message's
// own fields (type, key, length and their tags) within the frame limit. A
// 32-bit agent holds a block several times over per repository (the read
// buffer, the frame, the reply) in an address space of 2 to 4 GiB: there
// blocks stop at 16 MiB, and a larger configured size takes the fallback.
inline constexpr int64_t kMaxBlockSize =
    sizeof(void*) == 4 ? int64_t{16} << 20 : int64_t{protocol::kMaxMessageLength} - 1024;
// The bound for reading the client's certificate and key.
inline constexpr size_t kMaxPEMSize = 1u << 20;

// What a client uses of the world outside it, so that a test can give it a
// scripted server, a faulty disk and a manual clock.
struct Environment {
  fs::FileSystem* files = &fs::Default();
  protocol::Connector* connector = nullptr;  // null: TLS with the clock below
  Clock* clock = &RealClock();
  conf::AgentContext* agent = &conf::Agent();
  RandomWait random = DefaultRandomWait();
  filesutils::Management* management = &filesutils::HTTPSManagement();
};

// How often the keep-alive checks in.
inline constexpr auto kKeepAliveInterval = std::chrono::seconds(5);

// Stores `config` as the logged-in user's configuration ("Files.conf" in the
// user folder), under the process-wide lock around that file.
Error StoreConfig(conf::Config& config, conf::AgentContext& agent = conf::Agent(),
                  fs::FileSystem& files = fs::Default());

class SingleClient : public std::enable_shared_from_this<SingleClient> {
 public:
  // Builds a client; reads nothing from disk and starts no task.
  static std::shared_ptr<SingleClient> New(std::string repoID, std::string repoPath, std::string installPath,
                                           conf::Config config, Environment env = {});
  ~SingleClient();
  SingleClient(const SingleClient&) = delete;
  SingleClient& operator=(const SingleClient&) = delete;

  // Starts the client and runs its scan loop until `stop`. Returns at once
  // with the reason when start-up fails (certificate or key missing or
  // unreadable); the client then never scans. A fault that escapes is
  // reported with a support bundle and ends the process.
  Error Run(std::stop_token stop = {});

  void SetStatus(const State& s);
  State GetStatus() const;
  // Sets the status to `to` only when it is one of `from`, tested and changed
  // in one hold of statusLock, so that a pause or a hold set in between is
  // never overwritten. True when it changed.
  bool changeStatus(std::initializer_list<std::string_view> from, std::string_view to);
  // The connection state's display text and the upload speed in bytes/s.
  std::pair<std::string, uint64_t> GetNetStatus() const;
  int64_t GetUploaded() const { return 0; }
  int64_t GetToUpload() const { return toUpload_.load(); }
  // Uploads in progress; none while disconnected.
  std::vector<UploadDescriptor> GetUploads() const;
  std::vector<FolderModification> GetLastMods() const { return journals_.GetLastMods(); }

  // The configuration in force (replaced whole, never changed in place).
  std::shared_ptr<const conf::Config> config() const;
  void setConfig(conf::Config config);

  const std::string& repoID() const { return repoID_; }
  const std::string& repoPath() const { return repoPath_; }
  const std::string& installPath() const { return installPath_; }
  const std::string& treePath() const { return treePath_; }
  std::string configHash() const;

  // Step requests (see steps.hpp).
  void pleaseDoStep() { steps_.pleaseDoStep(); }
  void pleaseDoStepWithFunc(const std::function<void()>& f) { steps_.pleaseDoStepWithFunc(f); }
  void pleaseDoStepWithGuardedFunc(const std::function<void()>& f) { steps_.pleaseDoStepWithGuardedFunc(f); }

  // Sends one request on the client's connection, in ticket order, until it
  // is answered (fails only when the client is stopped).
  Result<protocol::Response> sendRequest(const protocol::Request& request, std::stop_token stop = {}) {
    return link_.sendRequest(request, stop);
  }

  // ---- Selection ----

  // Takes a new selection: stored at once, pushed, and applied at the start
  // of the next scan (a walk in progress stops).
  void SetGreylist(std::shared_ptr<const greylist::GreyList> root);
  // The stored selection, read afresh from its file; null when it cannot be
  // read or decoded.
  std::shared_ptr<const greylist::GreyList> GetGreylist();
  // Makes a waiting selection the one in force.
  void updateGreylist();
  // Reads the stored selection into the one in force, at start.
  void loadGreylist();
  // Writes the selection file through its temporary file.
  void saveGreylist(const std::string& text);
  // Pushes `root` with the size it selects to the management service.
  void sendGreyList(std::shared_ptr<const greylist::GreyList> root);
  // The selection in force and the waiting one.
  std::shared_ptr<const greylist::GreyList> greylist() const;

  // Whether the file name `name` is left out (scan task only).
  bool isExcluded(std::string_view name);

  // ---- Tree and scan ----

  // Saves the tree; a successful save resets the change count and empties
  // the pending paths.
  bool SaveTree();
  // Clears every recorded modification time and saves the tree, waiting for a
  // walk in progress to end first.
  void invalidateTree();
  int64_t accuChanges() const { return accuChanges_.load(); }
  bool cleanScan() const { return cleanScan_.load(); }

  // ---- Upload ----

  // Announces, sends and records the file `filePath` (below the repository
  // root) of `size` bytes, read from a snapshot when `useVss`.
  // `localPath`, when given, is where the file is read; `filePath` names it
  // to the server (they differ when the name on disk is not in composed form).
  // `seen`, when given, is the file's status the caller read (and `size`
  // came from): a change after it fails the upload with errFileChanged.
  // `recordSent`, when given, tells whether the server may have recorded the
  // file: false when it never got the recording request or refused it.
  Error sendFile(const std::string& filePath, uint64_t size, bool useVss, const std::string& localPath = {},
                 const fs::FileStat* seen = nullptr, bool* recordSent = nullptr);
  // Records the folder `filePath`; `recordSent` as for sendFile.
  Error sendFolder(const std::string& filePath, bool* recordSent = nullptr);
  // Records that the file or branch `filePath` has gone.
  Error treeDeleted(const std::string& filePath);
  struct BlocksResult {
    std::vector<std::string> keys;
    std::string fileHash;
  };
  // `uploadPath` names the file's entry in the uploads in progress;
  // `localPath`, when given, is where it is read.
  // `sizeHint`, the size the caller saw, sizes the read buffer of a small file.
  // A live file is watched for changes from `seen` on when given, else from
  // its status read once it is open.
  Result<BlocksResult> sendBlocks(const std::string& uploadPath, int64_t blockSize, bool useVss,
                                  const std::string& localPath = {}, std::optional<uint64_t> sizeHint = {},
                                  const fs::FileStat* seen = nullptr);
  // errFileChanged unless reading `in` again from its start gives the blocks
  // and the file hash of `first`; `buffer` is the block buffer.
  Error sameContent(fs::File& in, std::span<char> buffer, const BlocksResult& first);
  // The scan's read buffer, at least `size` bytes; when it has to grow, its
  // first `keep` bytes move along.
  char* readBuffer(size_t size, size_t keep);
  Error sendBlock(const std::string& key, std::string_view content);

  // ---- Server-driven configuration ----

  // Checks in every 5 s until `stop` and applies what the replies carry.
  void keepAlive(std::stop_token stop);
  // One check-in; true when the server asked for the logs. `first` is the
  // first check-in after start.
  bool checkConfig(bool first, std::stop_token stop = {});
  // Brings the stricter of the organisation's and the user's upload limits
  // into force on the connection.
  void SetThrottling(const conf::Config& config, std::stop_token stop = {});
  // Sends the logs labelled "[AUTO]" to the management service.
  void sendLogsLabel();
  // Reports the agent's version to the management service.
  void reportVersion(std::stop_token stop);

  // For tests and the control API's status: the parts a scan works with.
  Steps& steps() { return steps_; }
  ServerLink& link() { return link_; }
  Journals& journals() { return journals_; }

 private:
  SingleClient(std::string repoID, std::string repoPath, std::string installPath, conf::Config config,
               Environment env);

  // Start-up before the connection: the two version lines, the certificate
  // pair, the tree and the journals.
  Error startUp();
  // One scan; every way out ends the step.
  void scan(std::stop_token stop);
  // One scan's walk over `node`'s folder with its selection node `sel`.
  // `onDisk` is the folder's name as listed, when it differs from the
  // composed name the tree keeps.
  Error updateTree(Tree& node, const greylist::GreyList* sel, std::string_view onDisk = {});
  // Adds to toUpload what a walk below `node` is expected to send. `self` is
  // the folder's own status, read before it is listed, when known.
  void scanToUpload(const Tree* node, const greylist::GreyList* sel, const fs::FileStat* self = nullptr);
  // Unlinks `victim` (the child after `prev`, or `parent`'s first child) and
  // returns the node that followed it.
  static Tree* unlinkChild(Tree& parent, Tree* prev);
  // A checkpoint: the modifications journal and the tree.
  void checkpoint();
  // Removes at the server the pending paths of an interrupted scan that are
  // no longer on disk; those whose removal fails stay pending.
  void replayPending();
  // `path` with its part below the repository root in composed form.
  std::string composedPath(const std::string& path) const;
  // Where the tree records `composed` (a full path): its node, its parent and
  // the sibling before it; all null when it records no such entry.
  struct Located {
    Tree* parent = nullptr;
    Tree* prev = nullptr;
    Tree* node = nullptr;
  };
  Located locate(const std::string& composed) const;
  // The tree's node for `composed`, or null.
  const Tree* findRecorded(const std::string& composed) const;
  // Drops the recorded entry `composed` (a full path) from the tree.
  void forgetRecorded(const std::string& composed);
  // invalidateTree for a caller that holds the tree already.
  void invalidateHeldTree();

  // A file opened inside a snapshot taken for it. Destroying it closes the
  // file and then releases the snapshot.
  struct Snapshot {
    fs::File file;
    std::unique_ptr<vss::IVssBackupComponents> components;
    vss::VSS_SNAPSHOT_PROP props;
    Snapshot() = default;
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    ~Snapshot();
  };
  Result<std::unique_ptr<Snapshot>> openSnapshot(const std::string& filePath);
  // Saves the tree at once, so that a large upload is not sent again after a
  // crash. Called by the walk once the file's node is recorded.
  void saveTreeAfterLargeFile();
  // errClientPaused (logged) when the status stops all work.
  Error statusGate();
  // Waits for the files log's saves; when the last one failed, saves it once
  // more. An error when the log on disk may lack a path about to be recorded.
  Error filesLogOnDisk();
  // The status when it stops work, counted as a stop; none otherwise.
  std::optional<State> stoppingStatus();
  // How many times a walk or an upload has been stopped by the status.
  uint64_t workStops() const;
  // filePath without the repository root, or errEmptyFileName.
  Result<std::string> relativePath(const std::string& filePath) const;
  // The block size to cut files with: the configured one when usable.
  int64_t usableBlockSize(int32_t configured) const;

  // Takes a configuration the server sent with a keep-alive reply.
  void applyConfiguration(const std::string& text, bool first, std::stop_token stop);
  // Rebuilds the exclusion list from the configuration in force.
  void rebuildExclusions();
  // The full-rescan order: forget the known blocks and every recorded
  // modification time. Carried out at once when no scan holds the tree, else
  // by the scan once it lets the tree go; never waits for a scan.
  void fullRescan();
  // Carries out a full-rescan order if one is waiting; the caller holds the
  // tree.
  void carryOutFullRescan();
  // The period's interval in minutes; an unset one becomes the default in
  // the configuration record.
  int32_t scanInterval();
  Endpoint endpoint() const;

  const Environment env_;
  std::unique_ptr<protocol::Connector> ownConnector_;

  mutable std::mutex configMu_;
  std::shared_ptr<const conf::Config> config_;
  std::string configHash_;  // under configMu_

  const std::string installPath_;
  const std::string repoPath_;
  const std::string repoID_;
  const std::string treePath_;

  std::atomic<int64_t> accuChanges_{0};
  // Pending paths whose removal at the server failed during the replay: kept
  // in the files log across tree saves until a replay removes them.
  std::vector<std::string> unresolvedRemovals_;
  // Paths of the files log that the replay found still on disk: the server
  // may hold them though the tree does not, so they stay in the files log,
  // across tree saves, until a saved tree records them (scan task only).
  std::vector<std::string> replayedOnDisk_;
  // A full-rescan order not carried out yet.
  std::atomic<bool> fullRescanOrdered_{false};
  std::unique_ptr<murmur3::digest128> fileHasher_;
  std::unique_ptr<char[]> readBuffer_;  // scan task only (readBuffer)
  size_t readBufferSize_ = 0;
  fakedir::Path dir_;
  // The walk's folder under the names on disk: dir_ names entries as the
  // server and the tree know them (composed), this one as they are listed.
  fakedir::Path diskDir_;
  // The file layer's walk of the running scan (under treeLock_): listings,
  // status and opens of what the scan reads go through it, so a name swapped
  // for a link after its listing is refused rather than followed. Null
  // outside a scan's walk, where the file system is used directly.
  std::unique_ptr<fs::Walk> walk_;
  // The estimate's listings, kept for the walk of the same scan (scan task
  // only). The budget holds about 130,000 entries.
  fs::KeptListings listings_{8 << 20};

  mutable std::mutex statusLock_;
  State status_;
  // Read and counted with the status, so that whoever changes the status for
  // a moment can tell afterwards whether work saw it and stopped.
  uint64_t workStops_ = 0;  // under statusLock_

  std::mutex greylistLock_;
  std::shared_ptr<const greylist::GreyList> greylist_;      // under greylistLock_
  std::shared_ptr<const greylist::GreyList> nextGreylist_;  // under greylistLock_

  // The walk and the full-rescan invalidation hold the tree one at a time.
  std::mutex treeLock_;
  std::unique_ptr<Tree> repoTree_;
  std::mutex saveTreeLock_;

  // Replaced whole under configMu_ whenever the configuration changes.
  std::shared_ptr<const exclusions::List> exclusions_ = std::make_shared<exclusions::List>();
  exclusions::Normalizer deTilder_;  // scan task only

  ServerLink link_;
  Journals journals_;
  Steps steps_;

  std::atomic<int64_t> toUpload_{0};
  std::atomic<bool> cleanScan_{false};
  // Files the walk left out because their content is not on this machine
  // (scan task only): counted, and the first named, for one line per scan.
  int64_t offlineLeftOut_ = 0;
  std::string firstOffline_;
  forgetfulCache::BasicFCache blocksCache_;

  mutable std::mutex uploadsLock_;
  std::map<std::string, UploadDescriptor> uploads_;

  // Short tasks (log uploads, step requests) started by the long ones; the
  // finished ones are dropped when the next one starts.
  void startShortTask(std::string name, std::function<void(std::stop_token)> body);
  std::mutex shortTasksMu_;
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, Task>> shortTasks_;
};

}  // namespace ridover::singleclient
