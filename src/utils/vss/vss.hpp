#pragma once
// The requester side of the Volume Shadow Copy service: COM set-up, the
// backup-components object and its method wrappers called by interface-table
// slot, the wait for asynchronous operations, and the snapshot-set operations
// the snapshot route of the file layer strings together.
//
// Wrappers turn a method's result code into an error and log nothing; only the
// asynchronous wait and the composite operations log. All calls for one
// components object are made by one thread: COM is started per thread.
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "utils/vss/com.hpp"
#include "utils/vss/strings.hpp"

namespace ridover::vss {

// Errors of fixed text, compared by identity.
extern const Error ErrAsyncTimedOut;           // "Async op timed out"
extern const Error ErrAsyncCancelled;          // "Async op was cancelled"
extern const Error ErrAsyncUnexpected;         // "Async op returned unexpected value"
extern const Error ErrVolumeNotSupported;      // "Volume not supported"
// A 32-bit agent on 64-bit Windows: the service takes no snapshot for it.
extern const Error ErrUnderWow64;

// How long a pending operation is polled, and how often.
inline constexpr auto kAsyncGiveUp = std::chrono::seconds(20);
inline constexpr auto kAsyncPoll = std::chrono::seconds(1);

Error CoInitialize();
Error CoInitializeSecurity();
void CoUnInitialize();
Error CreateVssBackupComponents(void** pComponents);
void SysFreeString(BSTR p);
void VssFreeSnapshotProperties(VSS_SNAPSHOT_PROP& props);
// The snapshot's device path, the root of the files inside it.
std::string GetPrefix(const VSS_SNAPSHOT_PROP& props);

// True when `version` selects the XP table layout: exactly "Windows 5.1".
bool UsesXPLayout(std::string_view version);

// An asynchronous operation of the service.
class IVssASync {
 public:
  IVssASync() = default;
  explicit IVssASync(void* p) : p_(p) {}

  // Waits in the form the running version knows: no timeout on XP, an
  // infinite one on 5.2 whatever `ms` asks, `ms` on later versions.
  Error Wait(uint32_t ms);
  // The operation's status; 0 with the error on failure.
  Result<HRESULT> QueryStatus();
  Error Release();
  void* Get() const { return p_; }

 private:
  void* p_ = nullptr;
};

// Waits for `pAsync` to finish, polling every second on `clock` and giving up
// on one still pending more than 20 seconds after the first wait. The object
// is not released here.
Error WaitAndCheckForAsyncOperation(IVssASync& pAsync, uint32_t timeout, Clock& clock = RealClock());

struct WriterStatus {
  GUID instance;
  GUID writerClass;
  std::string name;
  uint32_t state = 0;
  uint32_t failure = 0;
};

// A backup-components object and the operations on it, called through one of
// the two table layouts.
class IVssBackupComponents {
 public:
  virtual ~IVssBackupComponents() = default;
  IVssBackupComponents(const IVssBackupComponents&) = delete;
  IVssBackupComponents& operator=(const IVssBackupComponents&) = delete;

  const ComponentsLayout& Layout() const { return layout_; }
  void* Get() const { return p_; }

  // Method wrappers.
  Error InitializeForBackup();
  // Keeps the default backup context, under which the service removes the
  // snapshot when the object is released: no call is made.
  Error SetContext();
  Error SetBackupState();
  Result<IVssASync> GatherWriterMetadata();
  Result<IVssASync> PrepareForBackup();
  Result<IVssASync> GatherWriterStatus();
  Result<uint32_t> GetWriterStatusCount();
  Error FreeWriterStatus();
  Result<WriterStatus> GetWriterStatus(uint32_t index);
  Result<IVssASync> BackupComplete();
  Result<GUID> StartSnapshotSet();
  Result<GUID> AddToSnapshotSet(const std::string& volume);
  Result<IVssASync> DoSnapshotSet();
  Result<VSS_SNAPSHOT_PROP> GetSnapshotProperties(GUID snapshotId);
  Result<bool> IsVolumeSupported(const std::string& volume);
  Error Release();

  // Snapshot-set operations.
  Result<GUID> Discovery(const std::string& volume);
  virtual Error PreBackup(uint32_t timeout) = 0;
  Result<VSS_SNAPSHOT_PROP> GetProps(GUID id) { return GetSnapshotProperties(id); }
  virtual Error CloseBackup(VSS_SNAPSHOT_PROP& props, uint32_t timeout) = 0;
  // Releases the object and, when that worked, stops COM on the thread.
  Error Terminate();

 protected:
  IVssBackupComponents(void* p, const ComponentsLayout& layout, Clock& clock)
      : p_(p), layout_(layout), clock_(clock) {}

  // Runs an operation that produces an asynchronous object, waits for it and
  // releases it.
  Error runAndWait(Result<IVssASync> started, uint32_t timeout);
  // Whether the writer name goes to standard output as it is read.
  virtual bool echoWriterName() const = 0;

  void* p_;
  const ComponentsLayout& layout_;
  Clock& clock_;
};

class IVssBackupComponentsXP final : public IVssBackupComponents {
 public:
  IVssBackupComponentsXP(void* p, Clock& clock) : IVssBackupComponents(p, kLayoutXP, clock) {}
  Error PreBackup(uint32_t timeout) override;
  Error CloseBackup(VSS_SNAPSHOT_PROP& props, uint32_t timeout) override;

 private:
  bool echoWriterName() const override { return false; }
};

class IVssBackupComponents2003 final : public IVssBackupComponents {
 public:
  IVssBackupComponents2003(void* p, Clock& clock) : IVssBackupComponents(p, kLayout2003, clock) {}
  Error PreBackup(uint32_t timeout) override;
  Error CloseBackup(VSS_SNAPSHOT_PROP& props, uint32_t timeout) override;

 private:
  bool echoWriterName() const override { return true; }
};

// The wrapper for `object` that the version text selects.
std::unique_ptr<IVssBackupComponents> WrapComponents(void* object, std::string_view version, Clock& clock);

// Starts COM, creates and prepares a components object for a backup, and
// gathers the writers' metadata. On failure nothing is left behind: an object
// already created is released and COM stopped again.
Result<std::unique_ptr<IVssBackupComponents>> Initialize(Clock& clock = RealClock());

}  // namespace ridover::vss
