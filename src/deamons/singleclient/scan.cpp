// The scan: the selected folders walked beside the tree of what was sent,
// new and changed files sent, vanished and deselected entries removed.
#include <algorithm>
#include <chrono>
#include <optional>

#include "base/fatal.hpp"
#include "base/utf8.hpp"
#include "deamons/singleclient/client.hpp"
#include "deamons/singleclient/errors.hpp"
#include "deamons/singleclient/selection.hpp"
#include "log/log.hpp"

namespace ridover::singleclient {
namespace {

bool stops(const State& s) { return StopsWork(s); }

}  // namespace


namespace {

// Lists `folder` for the estimate; when its own status `self` (from its
// parent's listing) is known, the listing is kept for the walk that follows.
Result<std::vector<fs::FileStat>> listForEstimate(fs::FileSystem& files, const std::string& folder,
                                                  const fs::FileStat* self, fs::KeptListings* keep) {
  auto entries = files.ReadDir(folder);
  if (entries && self && keep) keep->Keep(folder, *self, *entries);
  return entries;
}

}  // namespace

int64_t getFolderSize(fs::FileSystem& files, const std::string& path, fs::KeptListings* keep,
                      const fs::FileStat* self) {
  // Folders are measured with an explicit stack: a deep tree must not
  // exhaust the call stack of the task that estimates it.
  int64_t sum = 0;
  std::vector<std::pair<std::string, std::optional<fs::FileStat>>> todo;
  todo.emplace_back(path, self ? std::optional(*self) : std::nullopt);
  while (!todo.empty()) {
    auto [folder, status] = std::move(todo.back());
    todo.pop_back();
    auto entries = listForEstimate(files, folder, status ? &*status : nullptr, keep);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (e.IsDir()) {
        todo.emplace_back(fakedir::Join({folder, e.Name}), e);
      } else if (!e.IsOffline()) {
        sum += e.Size;
      }
    }
  }
  return sum;
}

int64_t getFolderNoveltiesSize(fs::FileSystem& files, const Tree& node, const std::string& path,
                               fs::KeptListings* keep, const fs::FileStat* self) {
  int64_t sum = 0;
  struct Todo {
    const Tree* tree;
    std::string folder;
    std::optional<fs::FileStat> status;
  };
  std::vector<Todo> todo;
  todo.push_back({&node, path, self ? std::optional(*self) : std::nullopt});
  while (!todo.empty()) {
    auto [tree, folder, status] = std::move(todo.back());
    todo.pop_back();
    auto entries = listForEstimate(files, folder, status ? &*status : nullptr, keep);
    if (!entries) continue;
    const Tree* child = tree->SubTreesRoot.get();
    for (const auto& e : *entries) {
      while (child && child->Name < e.Name) child = child->Next.get();
      const bool same = child && child->Name == e.Name;
      const std::string p = fakedir::Join({folder, e.Name});
      if (e.IsDir()) {
        if (same) {
          todo.push_back({child, p, e});
        } else {
          sum += getFolderSize(files, p, keep, &e);
        }
      } else if (!e.IsOffline() && !(same && child->SameFile(e))) {
        sum += e.Size;
      }
    }
  }
  return sum;
}

bool SingleClient::SaveTree() {
  return singleclient::SaveTree(*env_.files, saveTreeLock_, treePath_, *repoTree_, [this] {
    accuChanges_.store(0);
    // The tree holds everything sent so far; what it cannot hold are the
    // removals of the replay that failed, so they stay for the next scan,
    // and the replayed paths still on disk that it does not record yet:
    // should one vanish before the walk records it, nothing else would name
    // it to the server.
    std::erase_if(replayedOnDisk_, [this](const std::string& p) { return findRecorded(composedPath(p)) != nullptr; });
    journals_.pending = unresolvedRemovals_;
    journals_.pending.insert(journals_.pending.end(), replayedOnDisk_.begin(), replayedOnDisk_.end());
    // Not waited for: until it is written, the files log on disk holds more
    // paths than it must, never fewer.
    journals_.scheduleFilesLogSave();
  });
}

void SingleClient::checkpoint() {
  journals_.saveModsLog();
  SaveTree();
}

void SingleClient::invalidateTree() {
  std::lock_guard tree(treeLock_);
  invalidateHeldTree();
}

void SingleClient::invalidateHeldTree() {
  if (!repoTree_) return;
  repoTree_->invalidateTree();
  SaveTree();
  journals_.waitFilesLog();
}

void SingleClient::fullRescan() {
  fullRescanOrdered_.store(true);
  // The blocks cache, the pending paths and the tree belong to the scan while
  // it runs, for hours in a first backup: the check-in that brought the order
  // must not wait for them. A running scan carries the order out once it lets
  // them go; otherwise it is carried out here and now.
  std::unique_lock tree(treeLock_, std::try_to_lock);
  if (tree.owns_lock()) carryOutFullRescan();
}

void SingleClient::carryOutFullRescan() {
  if (!fullRescanOrdered_.exchange(false)) return;
  blocksCache_.Clear();
  journals_.saveBlocksCache(blocksCache_);
  invalidateHeldTree();
  log::Technical("Tree completly invalidated");
}

void SingleClient::saveTreeAfterLargeFile() {
  // Only the walk sends files, and it holds the tree meanwhile.
  if (repoTree_) SaveTree();
}

Tree* SingleClient::unlinkChild(Tree& parent, Tree* prev) {
  std::unique_ptr<Tree>& link = prev ? prev->Next : parent.SubTreesRoot;
  std::unique_ptr<Tree> victim = std::move(link);
  link = std::move(victim->Next);
  return link.get();
}

void SingleClient::scan(std::stop_token stop) {
  struct EndOfScan {
    SingleClient& c;
    ~EndOfScan() {
      log::Technical("Quitting scan");
      c.steps_.endStep();
      c.changeStatus({kWorking}, kIdle);
    }
  } end{*this};

  log::Technical("Starting scan");
  {
    // An order that came while the last scan was letting the tree go.
    std::lock_guard tree(treeLock_);
    carryOutFullRescan();
  }
  updateGreylist();
  const State status = GetStatus();
  if (status == kPaused) {
    log::Technical("Quitting scan on pause");
    return;
  }
  changeStatus({kConfigChanged, kGreyListChanged}, kIdle);
  {
    std::lock_guard g(link_.networkLock);
    if (!link_.reconnect(stop)) return;
  }
  {
    // The tree, the pending paths and the blocks cache are the scan's until
    // its results are saved; a full-rescan order waits meanwhile.
    std::lock_guard tree(treeLock_);
    replayPending();
    const auto sel = greylist();
    if (!sel) return;

    (void)blocksCache_.Load(journals_.statePath(".bcache"));
    dir_.Chdir("");
    toUpload_.store(0);
    // The estimate keeps what it lists, up to a budget, and the walk takes
    // each folder it finds unchanged from there: an unchanged re-scan lists
    // every folder once, not twice.
    listings_.Begin(std::chrono::system_clock::now());
    {
      const std::string root = fakedir::Join({dir_.Val(), sel->Name});
      const auto rootStatus = env_.files->Stat(root);
      scanToUpload(repoTree_.get(), sel.get(), rootStatus ? &*rootStatus : nullptr);
    }
    cleanScan_.store(true);
    offlineLeftOut_ = 0;
    firstOffline_.clear();
    dir_.Chdir("");
    diskDir_.Chdir("");
    walk_ = env_.files->NewWalk(fakedir::Join({diskDir_.Val(), repoTree_->Name}));
    Error walked = updateTree(*repoTree_, sel.get());
    walk_.reset();
    listings_.Clear();
    if (offlineLeftOut_ > 0) {
      log::Info("Left out %d files whose content is not on this machine (online-only or offline), %s among them",
                offlineLeftOut_, firstOffline_);
    }
    if (walked && !fs::IsPermission(walked)) {
      log::Errorf("Could not update tree: %v", walked);
      cleanScan_.store(false);
    }
    if (accuChanges_.load() != 0) {
      journals_.saveModsLog();
      SaveTree();
    }
    journals_.saveBlocksCache(blocksCache_);
    blocksCache_.Clear();
    // The scan leaves its journals on disk as they stand.
    (void)journals_.waitFilesLog();
    carryOutFullRescan();
  }

  const auto stored = GetGreylist();
  const bool emptyGlist = !stored || (!stored->SubTreesRoot && !stored->ScanFolder);
  if (!cleanScan_.load() || emptyGlist) {
    log::Warning("Not marking CleanScan. cleanscan=%v, emptyGlist=%v", cleanScan_.load(), emptyGlist);
    return;
  }
  if (Error err = env_.management->MarkFullScan(repoID_, *config())) {
    log::Errorf("Full scan not marked: %v", err);
  } else {
    log::Info("Full scan was marked");
  }
}

std::string SingleClient::composedPath(const std::string& path) const {
  if (path.size() <= repoPath_.size() || path.compare(0, repoPath_.size(), repoPath_) != 0) return path;
  return repoPath_ + ComposedName(std::string_view(path).substr(repoPath_.size()));
}

void SingleClient::replayPending() {
  // The paths are kept as they are named on disk, so that an entry whose name
  // is not in composed form is found; the server knows it composed.
  std::vector<std::string> failed;
  std::vector<std::string> onDisk;
  for (const auto& path : journals_.pending) {
    if (path.empty()) continue;
    auto st = env_.files->Stat(path);
    if (st || !fs::IsNotExist(st.error())) {
      // The server may hold it while the tree does not: it stays named
      // until a saved tree records it.
      if (std::find(onDisk.begin(), onDisk.end(), path) == onDisk.end()) onDisk.push_back(path);
      continue;
    }
    const std::string composed = composedPath(path);
    if (Error err = treeDeleted(composed)) {
      log::Warning("No se pudo eliminar el archivo %s en el servidor por %v", path, err);
      // Nothing else remembers it: the tree never recorded it.
      failed.push_back(path);
      continue;
    }
    forgetRecorded(composed);
  }
  unresolvedRemovals_ = failed;
  replayedOnDisk_ = onDisk;
  journals_.pending = std::move(failed);
  journals_.pending.insert(journals_.pending.end(), onDisk.begin(), onDisk.end());
  (void)journals_.saveFilesLog();
}

SingleClient::Located SingleClient::locate(const std::string& composed) const {
  auto rel = relativePath(composed);
  if (!rel || !repoTree_) return {};
  Tree* parent = repoTree_.get();
  std::string_view rest = *rel;
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    Tree* prev = nullptr;
    Tree* node = parent->SubTreesRoot.get();
    while (node && node->Name != name) {
      prev = node;
      node = node->Next.get();
    }
    if (!node) return {};
    if (slash == std::string_view::npos) return {parent, prev, node};
    parent = node;
    rest.remove_prefix(slash + 1);
  }
}

const Tree* SingleClient::findRecorded(const std::string& composed) const { return locate(composed).node; }

void SingleClient::forgetRecorded(const std::string& composed) {
  // Gone from the server now, so gone from the tree: should the entry be on
  // disk after all, the walk sends it again instead of taking it as known.
  const Located at = locate(composed);
  if (!at.node) return;
  unlinkChild(*at.parent, at.prev);
  accuChanges_.fetch_add(1);
}

void SingleClient::scanToUpload(const Tree* node, const greylist::GreyList* sel, const fs::FileStat* self) {
  if (stops(GetStatus()) || !sel) return;
  auto entries = listForEstimate(*env_.files, fakedir::Join({dir_.Val(), sel->Name}), self, &listings_);
  if (!entries) return;
  dir_.Down(sel->Name);
  const Tree* treeCursor = node ? node->SubTreesRoot.get() : nullptr;
  const greylist::GreyList* selCursor = sel->SubTreesRoot.get();
  for (const auto& e : *entries) {
    const std::string name = ComposedName(e.Name);
    while (selCursor && selCursor->Name < name) selCursor = selCursor->Next.get();
    // Only the entry's own node applies; any other follows the folder's choice.
    const greylist::GreyList* own = (selCursor && selCursor->Name == name) ? selCursor : nullptr;
    if (!own && !sel->ScanFolder) continue;
    while (treeCursor && treeCursor->Name < name) treeCursor = treeCursor->Next.get();
    const bool known = treeCursor && treeCursor->Name == name;
    const std::string path = fakedir::Join({dir_.Val(), e.Name});
    if (!e.IsDir()) {
      if ((!own || own->ScanFolder) && !e.IsOffline() && !(known && treeCursor->SameFile(e)))
        toUpload_.fetch_add(e.Size);
    } else if (own) {
      scanToUpload(known ? treeCursor : nullptr, own, &e);
    } else if (known) {
      toUpload_.fetch_add(getFolderNoveltiesSize(*env_.files, *treeCursor, path, &listings_, &e));
    } else {
      toUpload_.fetch_add(getFolderSize(*env_.files, path, &listings_, &e));
    }
  }
  dir_.Up();
}

Error SingleClient::updateTree(Tree& node, const greylist::GreyList* sel, std::string_view onDisk) {
  // A folder is listed by its name on disk: the composed name the tree keeps
  // names no folder when the disk holds the decomposed form.
  const std::string diskName = onDisk.empty() ? node.Name : std::string(onDisk);
  std::vector<fs::FileStat> entries;
  {
    const std::string folder = fakedir::Join({diskDir_.Val(), diskName});
    auto listed = walk_ ? walk_->ReadDir(folder, listings_.Take(folder, std::chrono::system_clock::now()))
                        : env_.files->ReadDir(folder);
    if (!listed) {
      log::Errorf("Could not read %s: %v", folder, listed.error());
      cleanScan_.store(false);
      return listed.error();
    }
    dir_.Down(node.Name);
    diskDir_.Down(diskName);
    entries = std::move(*listed);
  }
  const std::string here = dir_.Val();
  const std::string hereOnDisk = diskDir_.Val();

  Tree* treeCursor = node.SubTreesRoot.get();
  Tree* prev = nullptr;
  const greylist::GreyList* selCursor = sel ? sel->SubTreesRoot.get() : nullptr;

  // Inserts `fresh` between prev and the tree cursor and makes it prev.
  auto insert = [&](std::unique_ptr<Tree> fresh) {
    std::unique_ptr<Tree>& link = prev ? prev->Next : node.SubTreesRoot;
    fresh->Next = std::move(link);
    link = std::move(fresh);
    prev = link.get();
    accuChanges_.fetch_add(1);
  };
  // Removes the tree cursor's node at the server and from the tree.
  auto remove = [&](const std::string& path) -> Error {
    Error err = treeDeleted(path);
    if (Is(err, errClientPaused)) return err;
    if (!err) {
      treeCursor = unlinkChild(node, prev);
      accuChanges_.fetch_add(1);
    } else {
      // Kept, and tried again by the next scan; until then the server holds
      // an entry the disk has not.
      log::Errorf("Error deleting branch at server: %v", err);
      cleanScan_.store(false);
      prev = treeCursor;
      treeCursor = treeCursor->Next.get();
    }
    return {};
  };
  // Notes a path in the files log before the server records it, so that a
  // crash before the next tree save still lets the replay remove it should it
  // vanish meanwhile. The save is written while the first requests go out;
  // the recording request waits for it (sendFile, sendFolder). It also notes
  // the next entries of the listing the tree does not know, up to a
  // checkpoint's worth: they are sent next, most likely before the tree is
  // saved again, and then find their path noted already. A noted path that
  // is not sent costs at most a removal the server answers "not found".
  auto beginSending = [&](size_t index, const std::string& onDisk) {
    auto& pending = journals_.pending;
    if (std::find(pending.begin(), pending.end(), onDisk) != pending.end()) return;
    pending.push_back(onDisk);
    const Tree* ahead = treeCursor;
    auto room = static_cast<size_t>(kCheckpointChanges);
    for (size_t j = index + 1; j < entries.size() && room > 0; ++j) {
      if (!entries[j].IsDir() && !entries[j].IsRegular()) continue;
      const std::string name = ComposedName(entries[j].Name);
      while (ahead && ahead->Name < name) ahead = ahead->Next.get();
      if (ahead && ahead->Name == name) continue;
      pending.push_back(fakedir::Join({hereOnDisk, entries[j].Name}));
      --room;
    }
    journals_.scheduleFilesLogSave();
  };

  // Drops from the files log a path the server never recorded: it has
  // nothing to remove there, and a run of refused files would otherwise
  // grow the log, rewritten whole, until the next tree save. A path the
  // replay or an earlier send put there for its own reason stays.
  auto notSent = [&](const std::string& onDisk) {
    if (std::find(replayedOnDisk_.begin(), replayedOnDisk_.end(), onDisk) != replayedOnDisk_.end()) return;
    if (std::find(unresolvedRemovals_.begin(), unresolvedRemovals_.end(), onDisk) != unresolvedRemovals_.end()) return;
    auto& pending = journals_.pending;
    if (auto it = std::find(pending.begin(), pending.end(), onDisk); it != pending.end()) pending.erase(it);
  };

  // A file whose content is not on this machine is never opened: the read
  // would fetch it whole over the network, or fail and take a snapshot on
  // every scan. Counted for the scan's one line.
  auto leaveOffline = [&](const std::string& path) {
    if (offlineLeftOut_++ == 0) firstOffline_ = path;
  };

  for (size_t index = 0; index < entries.size(); ++index) {
    const auto& entry = entries[index];
    if (entry.IsSymlink()) continue;
    if (const auto s = stoppingStatus()) {
      log::Technical("Returning on %v", *s);
      return errClientPaused;
    }
    const std::string name = ComposedName(entry.Name);
    const std::string path = fakedir::Join({here, name});
    const std::string local = fakedir::Join({hereOnDisk, entry.Name});

    bool known = false;
    for (;;) {
      if (accuChanges_.load() >= kCheckpointChanges) checkpoint();
      if (!treeCursor || treeCursor->Name > name) break;
      if (treeCursor->Name < name) {
        if (Error err = remove(fakedir::Join({here, treeCursor->Name}))) return err;
        continue;
      }
      known = true;
      break;
    }

    if (!known) {
      if (sel) {
        if (!selCursor && !sel->ScanFolder) continue;
        while (selCursor && selCursor->Name < name) selCursor = selCursor->Next.get();
        if ((!selCursor || selCursor->Name != name) && !sel->ScanFolder) continue;
      }
      // Only a child of the same name rules a new entry; any other follows
      // the folder's own selection.
      const greylist::GreyList* selNode = sel && selCursor && selCursor->Name == name ? selCursor : nullptr;
      auto fresh = std::make_unique<Tree>(name, TreeTime(entry.ModTime));
      if (entry.IsDir()) {
        if (selNode && !selNode->ScanFolder && !selNode->SubTreesRoot) continue;
        beginSending(index, local);
        bool recordSent = false;
        if (Error err = sendFolder(path, &recordSent)) {
          cleanScan_.store(false);
          log::Errorf("Error sending folder %v: %v", path, err);
          if (!recordSent) notSent(local);
          continue;
        }
        Tree* added = fresh.get();
        insert(std::move(fresh));
        if (Error err = updateTree(*added, selNode, entry.Name)) {
          if (Is(err, errClientPaused)) return err;
          dir_.Chdir(here);
          diskDir_.Chdir(hereOnDisk);
        }
      } else {
        if ((selNode && !selNode->ScanFolder) || isExcluded(name)) continue;
        if (entry.IsOffline()) {
          leaveOffline(path);
          continue;
        }
        // Devices, pipes and sockets are not backed up: an open would fail
        // on every scan (or wait for a pipe's writer) and take the snapshot
        // route for nothing.
        if (!entry.IsRegular()) continue;
        auto st = (walk_ ? walk_->Stat(local) : env_.files->Stat(local));
        if (!st) {
          log::Errorf("Could not read file %s: %v", path, st.error());
          cleanScan_.store(false);
          continue;
        }
        if (st->IsOffline()) {
          leaveOffline(path);
          notSent(local);
          continue;
        }
        beginSending(index, local);
        const TimePoint readAt = env_.clock->Now();
        fs::FileStat sent = *st;
        bool recordSent = false;
        Error err = sendFile(path, uint64_t(st->Size), false, local, &*st, &recordSent);
        if (Is(err, errClientPaused)) return err;
        if (err) {
          bool retrySent = false;
          auto again = (walk_ ? walk_->Stat(local) : env_.files->Stat(local));
          if (!again) {
            log::Errorf("Tainted scan sendfile-stat for %s: %v", path, again.error());
            cleanScan_.store(false);
            if (!recordSent) notSent(local);
            continue;
          }
          sent.Size = again->Size;
          if (Error retry = sendFile(path, uint64_t(sent.Size), true, local, &*again, &retrySent)) {
            cleanScan_.store(false);
            log::Technical("Error sending file %s : %v", path, retry);
            if (!recordSent && !retrySent) notSent(local);
            continue;
          }
        }
        fresh->RecordFile(sent, readAt);
        insert(std::move(fresh));
        if (uint64_t(sent.Size) > kSaveTreeAfterFileSize) saveTreeAfterLargeFile();
      }
      continue;
    }

    // A known entry.
    const greylist::GreyList* selNode = nullptr;
    if (sel) {
      while (selCursor && selCursor->Name < name) selCursor = selCursor->Next.get();
      if (selCursor && selCursor->Name == name) selNode = selCursor;
    }
    const bool stays = selNode ? (selNode->ScanFolder || selNode->SubTreesRoot != nullptr)
                               : (!sel || sel->SubTreesRoot != nullptr || sel->ScanFolder);
    if (!stays) {
      if (Error err = remove(path)) return err;
      continue;
    }
    // The listing describes the entry already; only a file about to be sent
    // is looked at again, for the size and time it is sent and recorded with.
    // An unchanged re-scan so costs one status query per entry, not two.
    Result<fs::FileStat> st = entry;
    if (entry.IsRegular() && !isExcluded(name) &&
        (treeCursor->SubTreesRoot || !treeCursor->SameFile(entry)))
      st = walk_ ? walk_->Stat(local) : env_.files->Stat(local);
    if (!st) {
      log::Warning("Could not read file %s: %v", path, st.error());
      cleanScan_.store(false);
    } else if (st->IsDir()) {
      if (Error err = updateTree(*treeCursor, selNode, entry.Name)) {
        if (Is(err, errClientPaused)) return err;
        dir_.Chdir(here);
        diskDir_.Chdir(hereOnDisk);
      }
    } else if (!st->IsRegular()) {
      // Links, devices, pipes and sockets are not backed up. A file whose
      // content went back to the cloud keeps what the server has of it.
      if (st->IsOffline()) leaveOffline(path);
    } else if (isExcluded(name)) {
      log::Technical("Delete-Excluding '%v'", path);
      if (Error err = remove(path)) return err;
      continue;
    } else {
      // A recorded folder that became a file: its branch leaves the server
      // and the tree before the file is sent, or the server would keep the
      // children beside the file.
      bool wasFolder = false;
      if (treeCursor->SubTreesRoot) {
        Error err = treeDeleted(path);
        if (Is(err, errClientPaused)) return err;
        if (err) {
          log::Errorf("Error deleting branch at server: %v", err);
          cleanScan_.store(false);
        } else {
          treeCursor->SubTreesRoot.reset();
          accuChanges_.fetch_add(1);
          wasFolder = true;
        }
      }
      if (!treeCursor->SubTreesRoot && (wasFolder || !treeCursor->SameFile(*st))) {
        const TimePoint readAt = env_.clock->Now();
        Error err = sendFile(path, uint64_t(st->Size), false, local, &*st);
        if (Is(err, errClientPaused)) return err;
        if (err) err = sendFile(path, uint64_t(st->Size), true, local);
        if (Is(err, errClientPaused)) return err;
        if (!err) {
          accuChanges_.fetch_add(1);
          treeCursor->RecordFile(*st, readAt);
          if (uint64_t(st->Size) > kSaveTreeAfterFileSize) saveTreeAfterLargeFile();
        } else {
          log::Technical("Error sending file %s : %v", path, err);
          cleanScan_.store(false);
          // Not recorded as the file: the next scan must send it even if
          // its time happens to equal the folder's.
          if (wasFolder) treeCursor->Modification = TreeTime{};
        }
      }
    }
    prev = treeCursor;
    treeCursor = treeCursor->Next.get();
  }

  // Whatever is left in the tree has vanished from the folder; a node whose
  // removal failed stays, to be removed by the next scan.
  while (treeCursor) {
    if (Error err = remove(fakedir::Join({here, treeCursor->Name}))) return err;
  }
  dir_.Up();
  diskDir_.Up();
  return {};
}

}  // namespace ridover::singleclient
