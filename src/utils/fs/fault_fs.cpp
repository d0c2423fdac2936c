/*
 * Wraps another file system so tests can make chosen paths fail the way a full disk, a locked
 * file, a denied permission, a short read or a killed process would. Every operation first goes
 * through check, which stops everything once a crash is set, runs any pending Before action for
 * the involved names and applies permission faults. Then each operation tests its own fault kinds
 * with faultFor, and counts each failure it injects with fired, before handing the call to base_.
 * Writable files and walks are wrapped as well, so writes and walk steps meet the same faults. All
 * shared state is guarded by mu_, which is never held while an action or the base file system
 * runs.
 */
#include "utils/fs/fault_fs.hpp"

#include <cerrno>

#include "base/format.hpp"

namespace ridover::fs {

// Returned by check for every operation after a crash, including Close and walk steps, until
// Restart clears crashed_.
const Error ErrCrashed = Error::New("the process was killed here (injected crash)");

namespace {

// The 10 is ".tmp" plus the six characters mkstemp fills in, so "/d/state" (8 characters) matches
// "/d/state.tmpAb12Cd" (18); the last six characters themselves are not checked.
bool isTemporaryOf(const std::string& name, const std::string& path) {
  return name.size() == path.size() + 10 && name.starts_with(path) && name.compare(path.size(), 4, ".tmp") == 0;
}

}  // namespace

// Passes writes on until the file's path is full.
class FaultWritableFile final : public WritableFile {
 public:
  // owner must outlive this file, since every call goes back through its check and faultFor.
  FaultWritableFile(FaultFileSystem& owner, std::unique_ptr<WritableFile> inner)
      : owner_(owner), inner_(std::move(inner)) {}
  const std::string& Name() const override { return inner_->Name(); }
  Error Append(std::string_view data) override {
    // The check uses the file's own name, so for a file from NewTempFile it is the temporary's
    // name, and a kPermission fault on the target still applies through isTemporaryOf.
    if (Error err = owner_.check({&Name()})) return err;
    if (owner_.faultFor(Name(), Fault::kDiskFull, true)) {
      return owner_.fired(NewError("write %s: %v", Name(), Errno(ENOSPC)));
    }
    // Data reaches the inner file only when no fault applied, so a failed Append leaves nothing
    // written.
    return inner_->Append(data);
  }
  Error Sync() override {
    if (Error err = owner_.check({&Name()})) return err;
    return inner_->Sync();
  }
  Error Close() override {
    // A dead process closes nothing, but its descriptors go with it.
    if (Error err = owner_.check({&Name()})) {
      (void)inner_->Close();
      return err;
    }
    return inner_->Close();
  }

 private:
  FaultFileSystem& owner_;
  std::unique_ptr<WritableFile> inner_;
};

// Assigning through the map replaces any earlier fault on the same path, so each path holds at
// most one fault.
void FaultFileSystem::Inject(const std::string& path, Fault fault) {
  std::lock_guard<std::mutex> g(mu_);
  faults_[path] = fault;
}

void FaultFileSystem::Before(const std::string& path, std::function<void()> action) {
  std::lock_guard<std::mutex> g(mu_);
  // The multimap keeps several actions for one path; each operation on the path consumes only one
  // of them.
  before_.emplace(path, std::move(action));
}

void FaultFileSystem::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  faults_.clear();
  before_.clear();
}

// Unlike Clear, this keeps the pending Before actions and the Triggered count.
void FaultFileSystem::Restart() {
  std::lock_guard<std::mutex> g(mu_);
  faults_.clear();
  crashed_ = false;
}

bool FaultFileSystem::Crashed() const {
  std::lock_guard<std::mutex> g(mu_);
  return crashed_;
}

int FaultFileSystem::Triggered() const {
  std::lock_guard<std::mutex> g(mu_);
  return triggered_;
}

// Scans every fault, because a temporary's name has to be compared against each faulted path
// rather than looked up.
bool FaultFileSystem::faultFor(const std::string& name, Fault fault, bool temporariesToo) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& [path, f] : faults_) {
    if (f != fault) continue;
    if (name == path || (temporariesToo && isTemporaryOf(name, path))) return true;
  }
  return false;
}

Error FaultFileSystem::fired(Error err) {
  std::lock_guard<std::mutex> g(mu_);
  ++triggered_;
  return err;
}

// The crash is tested before anything else, so after it no Before action runs and no other fault
// is counted.
Error FaultFileSystem::check(std::initializer_list<const std::string*> names) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (crashed_) return ErrCrashed;
  }
  // For each name at most one action runs per call; it is taken out of before_ first, so an action
  // that calls back into this file system cannot run again.
  for (const std::string* n : names) {
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = before_.find(*n);
      if (it == before_.end()) continue;
      action = std::move(it->second);
      before_.erase(it);
    }
    action();  // outside the lock: it may well use this file system
  }
  for (const std::string* n : names) {
    // Permission faults are looked for only after the actions ran, so an action may still Inject
    // or Clear the very fault this operation meets.
    if (faultFor(*n, Fault::kPermission, true)) return fired(NewError("%s: %v", *n, Errno(EACCES)));
  }
  return {};
}

Result<File> FaultFileSystem::Open(const std::string& name) {
  if (Error err = check({&name})) return Fail(err);
  // Sharing faults match the exact name only, never a temporary of it.
  if (faultFor(name, Fault::kSharingViolation, false)) return Fail(fired(ErrSharingViolation));
  return base_.Open(name);
}

Result<FileStat> FaultFileSystem::Stat(const std::string& name) {
  if (Error err = check({&name})) return Fail(err);
  return base_.Stat(name);
}

Result<FileStat> FaultFileSystem::Lstat(const std::string& name) {
  if (Error err = check({&name})) return Fail(err);
  return base_.Lstat(name);
}

Result<std::vector<FileStat>> FaultFileSystem::ReadDir(const std::string& dirname) {
  if (Error err = check({&dirname})) return Fail(err);
  return base_.ReadDir(dirname);
}

Result<std::string> FaultFileSystem::ReadFile(const std::string& name, size_t maxSize) {
  if (Error err = check({&name})) return Fail(err);
  if (faultFor(name, Fault::kSharingViolation, false)) {
    return Fail(fired(NewError("open %s: %v", name, ErrSharingViolation)));
  }
  auto data = base_.ReadFile(name, maxSize);
  // A short read applies only when the base read succeeded; fired(Error()) counts it although no
  // error is returned.
  if (data && faultFor(name, Fault::kShortRead, false)) {
    (void)fired(Error());
    // Integer halving: "old content" (11 bytes) comes back as its first 5, "old c".
    data->resize(data->size() / 2);
  }
  return data;
}

Result<std::unique_ptr<WritableFile>> FaultFileSystem::NewWritableFile(const std::string& name, uint32_t perm) {
  if (Error err = check({&name})) return Fail(err);
  if (faultFor(name, Fault::kSharingViolation, false)) {
    return Fail(fired(NewError("open %s: %v", name, ErrSharingViolation)));
  }
  auto f = base_.NewWritableFile(name, perm);
  if (!f) return f;
  // Wrapped so that Append, Sync and Close meet disk-full faults and the crash.
  return std::unique_ptr<WritableFile>(new FaultWritableFile(*this, std::move(*f)));
}

Result<std::unique_ptr<WritableFile>> FaultFileSystem::NewTempFile(const std::string& path, uint32_t perm) {
  // Checked against the target path, since the temporary's name is not known yet; a sharing fault
  // on the path does not stop a temporary from being created.
  if (Error err = check({&path})) return Fail(err);
  auto f = base_.NewTempFile(path, perm);
  if (!f) return f;
  return std::unique_ptr<WritableFile>(new FaultWritableFile(*this, std::move(*f)));
}

Error FaultFileSystem::Mkdir(const std::string& name, uint32_t perm) {
  if (Error err = check({&name})) return err;
  return base_.Mkdir(name, perm);
}

Error FaultFileSystem::Remove(const std::string& name) {
  if (Error err = check({&name})) return err;
  if (faultFor(name, Fault::kHeld, false)) return fired(NewError("remove %s: %v", name, ErrSharingViolation));
  return base_.Remove(name);
}

Error FaultFileSystem::Rename(const std::string& from, const std::string& to) {
  if (Error err = check({&from, &to})) return err;
  // Either side being held fails the rename, but the message names only the source.
  if (faultFor(from, Fault::kHeld, false) || faultFor(to, Fault::kHeld, false)) {
    return fired(NewError("rename %s: %v", from, ErrSharingViolation));
  }
  // Tested after held faults and before the base rename: with kRemoveThenRename the target is
  // already gone at this point, so the test sees no state file at all.
  if (faultFor(to, Fault::kCrashBeforeRename, false)) {
    std::lock_guard<std::mutex> g(mu_);
    crashed_ = true;
    ++triggered_;
    return ErrCrashed;
  }
  return base_.Rename(from, to);
}

// Passes a walk's steps to the base file system's walk once the faults of
// their paths have had their say.
class FaultWalk final : public Walk {
 public:
  FaultWalk(FaultFileSystem& owner, std::unique_ptr<Walk> inner, std::string root)
      : Walk(std::move(root)), owner_(owner), inner_(std::move(inner)) {}
  // Each step meets this file system's check first, then goes to the inner walk, which keeps its
  // own levels for its own checks.
  Result<std::vector<FileStat>> ReadDir(const std::string& dirname, std::optional<Listing> earlier) override {
    if (Error err = owner_.check({&dirname})) return Fail(err);
    auto entries = inner_->ReadDir(dirname, std::move(earlier));
    // Keeps the same listings as the inner walk, for Listed.
    if (entries) {
      std::string base;
      if (dirname == root_) {
        // A listing of the root starts a new descent; a listing under a known level drops every
        // deeper level, so levels_ holds the chain from the root down to dirname.
        levels_.clear();
      } else if (const auto level = levelOf(dirname, &base)) {
        levels_.resize(*level + 1);
      }
      levels_.push_back(Level{dirname, *entries});
    }
    return entries;
  }
  Result<FileStat> Stat(const std::string& name) override {
    if (Error err = owner_.check({&name})) return Fail(err);
    return inner_->Stat(name);
  }
  Result<File> Open(const std::string& name) override {
    if (Error err = owner_.check({&name})) return Fail(err);
    if (owner_.faultFor(name, Fault::kSharingViolation, false)) return Fail(owner_.fired(ErrSharingViolation));
    return inner_->Open(name);
  }

 private:
  FaultFileSystem& owner_;
  std::unique_ptr<Walk> inner_;
};

std::unique_ptr<Walk> FaultFileSystem::NewWalk(const std::string& root) {
  // The inner walk comes from base_, so its own path steps use base_ directly and only the steps
  // made through this wrapper meet the faults.
  return std::make_unique<FaultWalk>(*this, base_.NewWalk(root), root);
}

Error FaultFileSystem::SyncFolder(const std::string& folder) {
  if (Error err = check({&folder})) return err;
  return base_.SyncFolder(folder);
}

}  // namespace ridover::fs
