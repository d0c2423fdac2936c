// The upload of files as deduplicated blocks, of folders and of removals.
#include <algorithm>
#include <cstring>
#include <memory>

#include "deamons/singleclient/client.hpp"
#include "deamons/singleclient/errors.hpp"
#include "log/log.hpp"
#include "utils/hash/murmur3/murmur3.hpp"

namespace ridover::singleclient {
namespace {

protocol::Request fileVersionRequest(protocol::RequestType type, const std::string& path, const std::string& repoID,
                                     uint64_t size, uint32_t kind, const std::string& hash) {
  protocol::Request req;
  req.set_msgtype(type);
  auto* fv = req.mutable_fileversion();
  fv->set_path(path);
  fv->set_repoid(repoID);
  fv->set_prevversion(0);
  fv->set_size(size);
  fv->set_type(kind);
  fv->set_hash(hash);
  return req;
}

bool answeredOK(const Result<protocol::Response>& reply) {
  return reply && protocol::GetResponseType(*reply) == protocol::Response::OK;
}

// Whether the server may have recorded what a recording request named: only a
// refusal says it did not; a request cut short by a stop may have been.
bool mayBeRecorded(const Result<protocol::Response>& reply) { return !reply || answeredOK(reply); }

}  // namespace

SingleClient::Snapshot::~Snapshot() {
  file.Close();
  if (components) fs::CloseVss(*components, props);
}

Result<std::unique_ptr<SingleClient::Snapshot>> SingleClient::openSnapshot(const std::string& filePath) {
  // Inside a walk, the snapshot's copy must be the file that was listed.
  const std::optional<fs::FileStat> listed = walk_ ? walk_->Listed(filePath) : std::nullopt;
  fs::VssOpen opened = fs::OpenVss(filePath, *env_.clock, listed ? &*listed : nullptr);
  auto snap = std::make_unique<Snapshot>();
  snap->components = std::move(opened.components);
  snap->props = opened.props;
  if (opened.err) {
    log::Errorf("VSS had some issues for %s: %v", opened.path, opened.err);
    return Fail(opened.err);  // the snapshot, if one was taken, is released here
  }
  snap->file = std::move(opened.file);
  return snap;
}

Error SingleClient::statusGate() {
  const auto s = stoppingStatus();
  if (!s) return {};
  log::Technical("Returning on %v", *s);
  return errClientPaused;
}

Result<std::string> SingleClient::relativePath(const std::string& filePath) const {
  if (filePath.size() <= repoPath_.size()) return Fail(errEmptyFileName);
  std::string rel = filePath.substr(repoPath_.size());
  if (rel.front() == '/' || rel.front() == '\\') rel.erase(0, 1);
  if (rel.empty()) return Fail(errEmptyFileName);
  return rel;
}

int64_t SingleClient::usableBlockSize(int32_t configured) const {
  // A block is sent whole in one frame: a size whose SEND_BLOCK cannot fit
  // would be refused and resent for ever.
  if (configured > 0 && configured <= kMaxBlockSize) return configured;
  log::Warning("Block size %d cannot cut files; using %d", configured, kFallbackBlockSize);
  return kFallbackBlockSize;
}

Error SingleClient::filesLogOnDisk() {
  // A failed save is tried once more: the next request may not schedule one,
  // and a disk that has room again must not keep every upload waiting.
  if (!journals_.waitFilesLog()) return {};
  Error err = journals_.saveFilesLog();
  if (err) log::Errorf("Files log not saved, nothing is recorded before it is: %v", err);
  return err;
}

Error SingleClient::sendFile(const std::string& filePath, uint64_t size, bool useVss, const std::string& localPath,
                             const fs::FileStat* seen, bool* recordSent) {
  if (recordSent) *recordSent = false;
  if (Error err = statusGate()) return err;
  changeStatus({kIdle}, kWorking);
  auto rel = relativePath(filePath);
  if (!rel) return rel.error();
  if (useVss) log::Technical("Using VSS for file %s", filePath);
  {
    std::lock_guard g(uploadsLock_);
    uploads_[filePath] = UploadDescriptor{filePath, 0, size};
  }
  struct Done {
    SingleClient& c;
    const std::string& path;
    ~Done() {
      std::lock_guard g(c.uploadsLock_);
      c.uploads_.erase(path);
    }
  } done{*this, filePath};

  const auto cfg = config();
  if (!answeredOK(sendRequest(fileVersionRequest(protocol::Request::PRESEND_FILE, *rel, repoID_, size, 1, "tempHash"))))
    return errServerError;
  auto blocks = sendBlocks(filePath, usableBlockSize(cfg->BlockSize), useVss, localPath, size, seen);
  if (!blocks) {
    log::Errorf("Error while sending blocks: %v", blocks.error());
    return blocks.error();
  }
  auto record = fileVersionRequest(protocol::Request::SEND_FILE, *rel, repoID_, size, 1, blocks->fileHash);
  for (auto& k : blocks->keys) record.mutable_fileversion()->add_blocks(std::move(k));
  // Once recorded, the path must be in the files log on disk.
  if (Error err = filesLogOnDisk()) return err;
  auto reply = sendRequest(record);
  if (recordSent) *recordSent = mayBeRecorded(reply);
  if (!answeredOK(reply)) return errServerError;

  journals_.recordModification(FolderModification{filePath, static_cast<int64_t>(size),
                                                  ModificationDate(env_.clock->Now())});
  journals_.scheduleModsSave();
  return {};
}

char* SingleClient::readBuffer(size_t size, size_t keep) {
  // Kept from file to file and never zero-filled: every byte used is read
  // into it first.
  if (size > readBufferSize_) {
    auto bigger = std::make_unique_for_overwrite<char[]>(size);
    if (keep > 0) std::memcpy(bigger.get(), readBuffer_.get(), keep);
    readBuffer_ = std::move(bigger);
    readBufferSize_ = size;
  }
  return readBuffer_.get();
}

Result<SingleClient::BlocksResult> SingleClient::sendBlocks(const std::string& uploadPath, int64_t blockSize,
                                                            bool useVss, const std::string& localPath,
                                                            std::optional<uint64_t> sizeHint,
                                                            const fs::FileStat* seen) {
  const std::string& filePath = localPath.empty() ? uploadPath : localPath;
  fileHasher_->Reset();
  fs::FileSystem& files = *env_.files;
  std::unique_ptr<Snapshot> snapshot;
  fs::File file;
  if (useVss) {
    auto opened = openSnapshot(filePath);
    if (!opened) return Fail(opened.error());
    snapshot = std::move(*opened);
  } else {
    auto opened = walk_ ? walk_->Open(filePath) : files.Open(filePath);
    if (!opened) return Fail(errFileExclusiveAccess);
    file = std::move(*opened);
  }
  fs::File& in = snapshot ? snapshot->file : file;
  // A point-in-time copy cannot change; the live file can, and so can a
  // snapshot that had to read the live file.
  const bool watch = !in.Frozen();
  fs::FileStat first;
  auto stat = [&] { return walk_ ? walk_->Stat(filePath) : files.Stat(filePath); };
  if (watch && seen) {
    first = *seen;
  } else if (watch) {
    auto st = stat();
    if (!st) return Fail(st.error());
    first = *st;
  }

  // A small file needs no whole block: the window starts at the file's size
  // (as the caller saw it, or else as the open file has it) and grows to a
  // block only when the file turns out longer.
  size_t window = static_cast<size_t>(blockSize);
  if (!sizeHint) {
    if (auto st = in.Stat(); st && st->Size >= 0) sizeHint = uint64_t(st->Size);
  }
  if (sizeHint && *sizeHint < window) window = size_t(*sizeHint) + 1;
  char* buffer = readBuffer(window, 0);
  BlocksResult out;
  int64_t position = 0;
  bool ended = false;
  for (bool firstBlock = true;; firstBlock = false) {
    // Before each block but the first, whose look was just taken, and once
    // more after the last one.
    if (watch && !firstBlock) {
      auto st = stat();
      if (!st) return Fail(st.error());
      if (st->ModTime != first.ModTime) return Fail(errFileChanged);
    }
    if (ended) break;
    // A block is a full buffer but at the end of the file, however the
    // system splits the reads, so the keys depend only on the content.
    size_t n = 0;
    for (;;) {
      if (n == window) {
        if (window >= size_t(blockSize)) break;
        window = size_t(blockSize);
        buffer = readBuffer(window, n);
      }
      auto got = in.Read(std::span<char>(buffer + n, window - n));
      if (!got) return Fail(got.error());
      if (*got == 0) {
        ended = true;
        break;
      }
      n += *got;
    }
    if (n == 0) break;
    const std::string_view block(buffer, n);
    std::string key = fileHasher_->WriteBlock(block);
    if (Error err = sendBlock(key, block)) return Fail(err);
    {
      std::lock_guard g(uploadsLock_);
      if (auto it = uploads_.find(uploadPath); it != uploads_.end()) it->second.Uploaded = position + int64_t(n);
    }
    position += int64_t(n);
    out.keys.push_back(std::move(key));
  }
  out.fileHash = fileHasher_->SumStr();
  // A snapshot that reads the live file is guarded by the modification time
  // only, and stores through a shared mapping do not move it: the file is
  // recorded only when a second read gives the very same blocks.
  if (useVss && watch) {
    if (Error err = sameContent(in, std::span<char>(buffer, window), out)) {
      if (err == errFileChanged)
        log::Warning("Content of %s changed while it was read from the snapshot; it is read again at the next scan",
                     filePath);
      return Fail(err);
    }
  }
  return out;
}

Error SingleClient::sameContent(fs::File& in, std::span<char> buffer, const BlocksResult& first) {
  fileHasher_->Reset();
  int64_t position = 0;
  size_t block = 0;
  for (;;) {
    if (Error err = statusGate()) return err;
    size_t n = 0;
    while (n < buffer.size()) {
      auto got = in.ReadAt(std::span<char>(buffer.data() + n, buffer.size() - n), position + int64_t(n));
      if (!got) return got.error();
      if (*got == 0) break;
      n += *got;
    }
    if (n == 0) break;
    const std::string key = fileHasher_->WriteBlock(std::string_view(buffer.data(), n));
    if (block >= first.keys.size() || key != first.keys[block]) return errFileChanged;
    ++block;
    position += int64_t(n);
  }
  if (block != first.keys.size() || fileHasher_->SumStr() != first.fileHash) return errFileChanged;
  return {};
}

Error SingleClient::sendBlock(const std::string& key, std::string_view content) {
  if (Error err = statusGate()) return err;
  if (blocksCache_.Get(key)) return {};
  protocol::Request ask;
  ask.set_msgtype(protocol::Request::BLOCK_EXISTS);
  ask.mutable_block()->set_hash(key);
  auto reply = sendRequest(ask);
  if (!reply) return reply.error();
  const auto type = protocol::GetResponseType(*reply);
  if (type == protocol::Response::INVALID_REQUEST) return Error::New("BLOCK_EXISTS: INVALID REQUEST");
  if (type != protocol::Response::BLOCK_EXISTS) return NewError("BLOCK_EXISTS: INVALID RESPONSE: %v", type);
  if (!(reply->has_result() && reply->result())) {
    protocol::Request send;
    send.set_msgtype(protocol::Request::SEND_BLOCK);
    auto* b = send.mutable_block();
    b->set_hash(key);
    b->set_content(content.data(), content.size());
    b->set_length(static_cast<uint32_t>(content.size()));
    if (!answeredOK(sendRequest(send))) return errServerError;
  }
  blocksCache_.Add(key);
  return {};
}

Error SingleClient::sendFolder(const std::string& filePath, bool* recordSent) {
  if (recordSent) *recordSent = false;
  if (Error err = statusGate()) return err;
  auto rel = relativePath(filePath);
  if (!rel) return rel.error();
  if (Error err = filesLogOnDisk()) return err;
  auto reply = sendRequest(fileVersionRequest(protocol::Request::SEND_FILE, *rel, repoID_, 0, 0, ""));
  if (recordSent) *recordSent = mayBeRecorded(reply);
  if (!answeredOK(reply)) return errServerError;
  return {};
}

Error SingleClient::treeDeleted(const std::string& filePath) {
  if (Error err = statusGate()) return err;
  log::Technical("Deleting branch %v", filePath);
  auto rel = relativePath(filePath);
  if (!rel) return rel.error();
  auto reply = sendRequest(fileVersionRequest(protocol::Request::REMOVE_FILE, *rel, repoID_, 0, 0, ""));
  if (!reply) return reply.error();
  const auto type = protocol::GetResponseType(*reply);
  if (type == protocol::Response::OK || type == protocol::Response::FILE_NOT_FOUND) return {};
  return errServerError;
}

}  // namespace ridover::singleclient
