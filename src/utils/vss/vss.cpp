/*
 * A thin layer over the snapshot service: each method calls one slot of the COM object's function
 * table through Slot<signature>(object, index) and turns the resulting HRESULT into an Error.
 * Library functions come from the current Provider, which is either one installed with SetProvider
 * or the platform's own. Initialize starts COM, creates the backup-components object, wraps it in
 * the XP or 2003 variant according to the version string, and takes it through
 * InitializeForBackup, SetBackupState and a waited GatherWriterMetadata. After that, Discovery
 * starts a set and adds a volume, PreBackup takes the snapshot, CloseBackup ends the backup and
 * Terminate releases the object and COM. Asynchronous operations are polled by
 * WaitAndCheckForAsyncOperation on an injected Clock.
 */
#include "utils/vss/vss.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/format.hpp"
#include "log/log.hpp"
#include "utils/vss/descriptions.hpp"

namespace ridover::vss {

// Sentinel errors that callers can compare against; WaitAndCheckForAsyncOperation and Discovery
// return these exact objects.
const Error ErrAsyncTimedOut = Error::New("Async op timed out");
const Error ErrAsyncCancelled = Error::New("Async op was cancelled");
const Error ErrAsyncUnexpected = Error::New("Async op returned unexpected value");
const Error ErrVolumeNotSupported = Error::New("Volume not supported");
const Error ErrUnderWow64 = Error::New(
    "Snapshots cannot be taken by a 32-bit agent on 64-bit Windows; install the 64-bit agent to back up files "
    "that other programs hold open");

namespace {

// Null means the platform provider is used. Release and acquire ordering makes the fields of an
// installed Provider visible to any thread that loads the pointer.
std::atomic<const Provider*> installed{nullptr};

// A library function that was not found at start fails the call that needs it.
Error missing(std::string_view function) { return Error::New(Format("VSS function %s is not available", function)); }

// An empty string when the provider has no GetVersion; that selects the 2003 layout, because only
// "Windows 5.1" selects XP.
std::string version() {
  const Provider& p = CurrentProvider();
  return p.GetVersion ? p.GetVersion() : std::string();
}

// Releases an asynchronous object however its wait ended.
struct AsyncGuard {
  IVssASync& async;
  // Runs when runAndWait or startWaitLogged leaves its scope, on success, failure or timeout
  // alike; IVssASync::Release makes a second release a no-op.
  ~AsyncGuard() { (void)async.Release(); }
};

// The two writer identifiers as upper-case hexadecimal: the bytes in the order
// of the usual written form of a GUID.
std::string guidBytes(const GUID& g) {
  // Sixteen raw bytes, most significant first within Data1, Data2 and Data3, followed by Data4 in
  // order. For example, Data1 0x12345678 becomes the bytes 12 34 56 78.
  std::string b;
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<char>((g.Data1 >> shift) & 0xFF));
  b.push_back(static_cast<char>(g.Data2 >> 8));
  b.push_back(static_cast<char>(g.Data2 & 0xFF));
  b.push_back(static_cast<char>(g.Data3 >> 8));
  b.push_back(static_cast<char>(g.Data3 & 0xFF));
  for (uint8_t x : g.Data4) b.push_back(static_cast<char>(x));
  return b;
}

}  // namespace

// Looked up on every call rather than cached, so a provider installed or removed between calls
// takes effect at once.
const Provider& CurrentProvider() {
  const Provider* p = installed.load(std::memory_order_acquire);
  return p ? *p : PlatformProvider();
}

void SetProvider(const Provider* p) { installed.store(p, std::memory_order_release); }

Error CoInitialize() {
  const Provider& p = CurrentProvider();
  if (!p.CoInitialize) return missing("CoInitialize");
  const HRESULT hr = p.CoInitialize(nullptr);
  // S_FALSE: COM was already started on this thread.
  if (hr == S_OK || hr == S_FALSE) return Error();
  return SetupError("Error while initializing COM: %s", hr, {0x8000FFFF, 0x8007000E, 0x80070057});
}

Error CoInitializeSecurity() {
  const Provider& p = CurrentProvider();
  if (!p.CoInitializeSecurity) return missing("CoInitializeSecurity");
  // Passes no security descriptor, -1 for automatic authentication services, packet-privacy
  // authentication and identify-level impersonation.
  const HRESULT hr = p.CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                            RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr);
  // RPC_E_TOO_LATE: security was set by an earlier call in this process.
  if (hr == S_OK || hr == RPC_E_TOO_LATE) return Error();
  return SetupError("Error while initializing security: %s", hr, {0x8001011A, 0x8007000E, 0x80070057});
}

void CoUnInitialize() {
  const Provider& p = CurrentProvider();
  if (p.CoUninitialize) p.CoUninitialize();
}

// The created object is written to *pComponents by the provider; it is null when the call fails
// before creating one.
Error CreateVssBackupComponents(void** pComponents) {
  const Provider& p = CurrentProvider();
  if (!p.CreateVssBackupComponents) return missing("CreateVssBackupComponents");
  return MethodError("Could not create backup components: %s", p.CreateVssBackupComponents(pComponents),
                     {0x8000FFFF, 0x80042302, 0x80070005, 0x8007000E, 0x80070057});
}

void SysFreeString(BSTR s) {
  const Provider& p = CurrentProvider();
  if (p.SysFreeString) p.SysFreeString(s);
}

void VssFreeSnapshotProperties(VSS_SNAPSHOT_PROP& props) {
  const Provider& p = CurrentProvider();
  if (p.VssFreeSnapshotProperties) p.VssFreeSnapshotProperties(&props);
}

// The snapshot's device path, read with the kMaxPwszUnits cap; `props` must not have been freed
// yet.
std::string GetPrefix(const VSS_SNAPSHOT_PROP& props) { return VSS_PWSZtoString(props.M_pwszSnapshotDeviceObject); }

bool UsesXPLayout(std::string_view v) { return v == "Windows 5.1"; }

// The version is read again on every wait. XP's Wait takes no timeout; on "Windows 5.2" any
// timeout is replaced by kInfinite, and other versions pass `ms` through.
Error IVssASync::Wait(uint32_t ms) {
  const std::string v = version();
  if (UsesXPLayout(v)) {
    const HRESULT hr = Slot<sig::AsyncWaitXP>(p_, async_slot::Wait)(p_);
    if (hr != S_OK) return Error::New(Format("Could not wait for asyncXP operation 0x%.X", hr));
    return Error();
  }
  if (v == "Windows 5.2") ms = kInfinite;
  const HRESULT hr = Slot<sig::AsyncWait2003>(p_, async_slot::Wait)(p_, ms);
  if (hr != S_OK) return Error::New(Format("Could not wait for async2003 operation 0x%.X", hr));
  return Error();
}

Result<HRESULT> IVssASync::QueryStatus() {
  HRESULT status = 0;
  // The second argument is the reserved pointer, passed as null; `status` is written only by a
  // successful call.
  const HRESULT hr = Slot<sig::AsyncQueryStatus>(p_, async_slot::QueryStatus)(p_, &status, nullptr);
  if (hr != S_OK) return Fail(Error::New(Format("Could not query status for async operation 0x%.X", hr)));
  return status;
}

Error IVssASync::Release() {
  // The pointer is cleared before the call, so a second Release, for example from an AsyncGuard
  // after an explicit one, returns without calling. The slot result is dropped and success is
  // always returned.
  if (p_ == nullptr) return Error();
  void* p = p_;
  p_ = nullptr;
  const HRESULT hr = Slot<sig::Release>(p, async_slot::Release)(p);
  (void)hr;  // nobody acts on it
  return Error();
}

// Waits, then queries the status, in a loop. Pending sleeps kAsyncPoll and tries again until more
// than kAsyncGiveUp has passed since the start, measured on `clock`; finished returns success;
// cancelled and any other status return the matching sentinel error. The object is not released
// here.
Error WaitAndCheckForAsyncOperation(IVssASync& pAsync, uint32_t timeout, Clock& clock) {
  const TimePoint start = clock.Monotonic();
  for (;;) {
    // The status query below decides, whatever the wait said.
    (void)pAsync.Wait(timeout);
    Result<HRESULT> status = pAsync.QueryStatus();
    // Only a failing QueryStatus call ends the loop with its own error; a failing Wait alone never
    // does.
    if (!status) {
      log::Technical("ASync op failed with value: %v", 0);
      return status.error();
    }
    switch (*status) {
      case VSS_S_ASYNC_FINISHED:
        return Error();
      case VSS_S_ASYNC_PENDING:
        // The give-up time is checked only after a pending status, so an operation that finishes
        // late in the last wait still succeeds.
        if (clock.Monotonic() - start > kAsyncGiveUp) {
          log::Technical("ASync op timed out");
          return ErrAsyncTimedOut;
        }
        log::Technical("ASync op still pending, sleeping for 1 sec");
        clock.Sleep(kAsyncPoll);
        break;
      case VSS_S_ASYNC_CANCELLED:
        log::Technical("ASync op was cancelled");
        return ErrAsyncCancelled;
      // Any other status, a success code other than finished included, is treated as failure.
      default:
        log::Technical("ASync op returned unexpected value: 0x%.X", *status);
        return ErrAsyncUnexpected;
    }
  }
}

// --- method wrappers ---

Error IVssBackupComponents::InitializeForBackup() {
  // The null argument passes no XML document, so the backup starts from fresh state.
  const HRESULT hr = Slot<sig::InitializeForBackup>(p_, layout_.InitializeForBackup)(p_, nullptr);
  return MethodError("Could not initialize for backup: %s", hr,
                     {0x8000FFFF, 0x80042301, 0x80042302, 0x80042311, 0x80070005, 0x8007000E});
}

Error IVssBackupComponents::SetContext() { return Error(); }

Error IVssBackupComponents::SetBackupState() {
  // Selects no components, not bootable, a full backup and no partial file support.
  const HRESULT hr = Slot<sig::SetBackupState>(p_, layout_.SetBackupState)(p_, false, false, VSS_BT_FULL, false);
  return MethodError("Could not set backup state: %s", hr,
                     {0x8000FFFF, 0x80042301, 0x80042302, 0x80042311, 0x8007000E, 0x80070057});
}

Result<IVssASync> IVssBackupComponents::GatherWriterMetadata() {
  void* async = nullptr;
  // The async object is wrapped only on success; on failure `async` is not used.
  const HRESULT hr = Slot<sig::ProducesAsync>(p_, layout_.GatherWriterMetadata)(p_, &async);
  if (Error err = MethodError("Could not gather writer metadata: %s", hr,
                              {0x8000FFFF, 0x80042301, 0x80042302, 0x80042318, 0x80070005, 0x8007000E, 0x80070057}))
    return Fail(err);
  return IVssASync(async);
}

Result<IVssASync> IVssBackupComponents::PrepareForBackup() {
  void* async = nullptr;
  const HRESULT hr = Slot<sig::ProducesAsync>(p_, layout_.PrepareForBackup)(p_, &async);
  if (Error err = MethodError("Could not prepare for backup: %s", hr,
                              {0x8000FFFF, 0x80042301, 0x80042302, 0x8007000E, 0x80070057}))
    return Fail(err);
  return IVssASync(async);
}

Result<IVssASync> IVssBackupComponents::GatherWriterStatus() {
  void* async = nullptr;
  const HRESULT hr = Slot<sig::ProducesAsync>(p_, layout_.GatherWriterStatus)(p_, &async);
  if (Error err = MethodError("Could not gather writer status: %s", hr,
                              {0x8000FFFF, 0x80042301, 0x80042302, 0x80070005, 0x8007000E, 0x80070057}))
    return Fail(err);
  return IVssASync(async);
}

Result<uint32_t> IVssBackupComponents::GetWriterStatusCount() {
  uint32_t count = 0;
  // Reports the count from the most recent GatherWriterStatus, so that gathering must have
  // finished first.
  const HRESULT hr = Slot<sig::GetWriterStatusCount>(p_, layout_.GetWriterStatusCount)(p_, &count);
  // Reported with the message of the gathering it belongs to.
  if (Error err = MethodError("Could not gather writer status: %s", hr,
                              {0x8000FFFF, 0x80042301, 0x80042302, 0x80070057}))
    return Fail(err);
  return count;
}

Error IVssBackupComponents::FreeWriterStatus() {
  const HRESULT hr = Slot<sig::FreeWriterStatus>(p_, layout_.FreeWriterStatus)(p_);
  return MethodError("Could not free writer status: %s", hr, {0x80042301, 0x8007000E});
}

// The name BSTR comes from the provider and is freed right after conversion, so `w.name` owns its
// own copy.
Result<WriterStatus> IVssBackupComponents::GetWriterStatus(uint32_t index) {
  WriterStatus w;
  BSTR name = nullptr;
  const HRESULT hr = Slot<sig::GetWriterStatus>(p_, layout_.GetWriterStatus)(p_, index, &w.instance, &w.writerClass,
                                                                              &name, &w.state, &w.failure);
  if (Error err = MethodError("Could not get writer status: %s", hr,
                              {0x80042319, 0x800423F0, 0x800423F1, 0x800423F2, 0x800423F3, 0x800423F4, 0x80042409}))
    return Fail(err);
  w.name = BSTRToString(name);
  SysFreeString(name);
  // When enabled, each writer name is written to stdout with no separator and flushed immediately.
  if (echoWriterName()) {
    const std::string text = Format("%s", w.name);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  return w;
}

Result<IVssASync> IVssBackupComponents::BackupComplete() {
  void* async = nullptr;
  const HRESULT hr = Slot<sig::ProducesAsync>(p_, layout_.BackupComplete)(p_, &async);
  if (Error err = MethodError("Could not mark backup complete: %s", hr,
                              {0x8000FFFF, 0x80042301, 0x80042302, 0x80042315, 0x8007000E, 0x80070057}))
    return Fail(err);
  return IVssASync(async);
}

Result<GUID> IVssBackupComponents::StartSnapshotSet() {
  GUID id;
  const HRESULT hr = Slot<sig::StartSnapshotSet>(p_, layout_.StartSnapshotSet)(p_, &id);
  if (Error err = MethodError("Could not start snapshot set: %s", hr,
                              {0x8000FFFF, 0x80042301, 0x80042302, 0x80042316, 0x8007000E, 0x80070057}))
    return Fail(err);
  return id;
}

// A volume name holding a NUL fails in ToUTF16 before the service is called; GUID_NULL leaves the
// choice of provider to the service.
Result<GUID> IVssBackupComponents::AddToSnapshotSet(const std::string& volume) {
  Result<std::u16string> wide = ToUTF16(volume);
  if (!wide) return Fail(wide.error());
  GUID id;
  const HRESULT hr = Slot<sig::AddToSnapshotSet>(p_, layout_.AddToSnapshotSet)(p_, wide->c_str(), GUID_NULL, &id);
  if (Error err = MethodError("Could not add " + volume + " to snapshot set: %s", hr,
                              {0x8000FFFF, 0x80042301, 0x80042302, 0x80042304, 0x80042306, 0x80042308, 0x8004230C,
                               0x8004230E, 0x8004230F, 0x80042312, 0x80042317, 0x8004232C, 0x80070005, 0x8007000E,
                               0x80070057}))
    return Fail(err);
  return id;
}

Result<IVssASync> IVssBackupComponents::DoSnapshotSet() {
  void* async = nullptr;
  const HRESULT hr = Slot<sig::ProducesAsync>(p_, layout_.DoSnapshotSet)(p_, &async);
  if (Error err = MethodError("Could not do snapshot set: %s", hr,
                              {0x8000FFFF, 0x80042301, 0x80042302, 0x80042306, 0x80042313, 0x80042314, 0x8004231F,
                               0x8004232C, 0x80070005, 0x8007000E, 0x80070057}))
    return Fail(err);
  return IVssASync(async);
}

// On success `props` holds strings owned by the service; they must be released through
// VssFreeSnapshotProperties, which CloseBackup does.
Result<VSS_SNAPSHOT_PROP> IVssBackupComponents::GetSnapshotProperties(GUID snapshotId) {
  VSS_SNAPSHOT_PROP props;
  const HRESULT hr = Slot<sig::GetSnapshotProperties>(p_, layout_.GetSnapshotProperties)(p_, snapshotId, &props);
  if (Error err = MethodError("Could not get snapshot properties: %s", hr,
                              {0x8000FFFF, 0x80042301, 0x80042302, 0x80042306, 0x80042308, 0x8004230F, 0x80070005,
                               0x8007000E, 0x80070057}))
    return Fail(err);
  return props;
}

Result<bool> IVssBackupComponents::IsVolumeSupported(const std::string& volume) {
  Result<std::u16string> wide = ToUTF16(volume);
  if (!wide) return Fail(wide.error());
  int32_t supported = 0;
  const HRESULT hr =
      Slot<sig::IsVolumeSupported>(p_, layout_.IsVolumeSupported)(p_, GUID_NULL, wide->c_str(), &supported);
  if (Error err = MethodError("Could not check if volume " + volume + " is supported: %s", hr,
                              {0x8000FFFF, 0x80042301, 0x80042302, 0x80042308, 0x8004232C, 0x80070005, 0x8007000E}))
    return Fail(err);
  // Any non-zero value the service writes counts as supported.
  return supported != 0;
}

Error IVssBackupComponents::Release() {
  const HRESULT hr = Slot<sig::Release>(p_, layout_.Release)(p_);
  return MethodError("Could not release BackupComponents: %s", hr,
                     {0x8000FFFF, 0x80042301, 0x80042302, 0x8007000E, 0x80070057});
}

// --- snapshot-set operations ---

Result<GUID> IVssBackupComponents::Discovery(const std::string& volume) {
  // The set's own id is not needed: the snapshot id selects the properties.
  if (Result<GUID> set = StartSnapshotSet(); !set) return Fail(set.error());
  // Checked after the set is started and before the volume is added, so an unsupported volume
  // fails with ErrVolumeNotSupported and nothing is added.
  Result<bool> supported = IsVolumeSupported(volume);
  if (!supported) return Fail(supported.error());
  if (!*supported) return Fail(ErrVolumeNotSupported);
  return AddToSnapshotSet(volume);
}

// A failed start returns its error with nothing to release; otherwise the guard releases the async
// object whatever the wait returns.
Error IVssBackupComponents::runAndWait(Result<IVssASync> started, uint32_t timeout) {
  if (!started) return started.error();
  AsyncGuard release{*started};
  return WaitAndCheckForAsyncOperation(*started, timeout, clock_);
}

// A failing Release returns before CoUnInitialize.
Error IVssBackupComponents::Terminate() {
  if (Error err = Release()) return err;
  CoUnInitialize();
  return Error();
}

// Runs prepare, gather status, free status, snapshot, then gather and free status again, with each
// wait bounded by `timeout`; the first error stops the sequence.
Error IVssBackupComponentsXP::PreBackup(uint32_t timeout) {
  // No writer check on XP: its writers report states the snapshot does not
  // depend on.
  if (Error err = runAndWait(PrepareForBackup(), timeout)) return err;
  if (Error err = runAndWait(GatherWriterStatus(), timeout)) return err;
  if (Error err = FreeWriterStatus()) return err;
  if (Error err = runAndWait(DoSnapshotSet(), timeout)) return err;
  if (Error err = runAndWait(GatherWriterStatus(), timeout)) return err;
  return FreeWriterStatus();
}

namespace {

// Runs an operation that produces an asynchronous object, logging the start
// failure with `startMessage` and the wait failure with `waitMessage`.
template <class Start>
Error startWaitLogged(Start start, uint32_t timeout, Clock& clock, log::Fmt startMessage, log::Fmt waitMessage) {
  // The start and the wait fail with different log messages, so the log shows which half failed.
  Result<IVssASync> async = start();
  if (!async) {
    log::Technical(startMessage, async.error());
    return async.error();
  }
  AsyncGuard release{*async};
  if (Error err = WaitAndCheckForAsyncOperation(*async, timeout, clock)) {
    log::Technical(waitMessage, err);
    return err;
  }
  return Error();
}

}  // namespace

// The same order as XP, with two differences: each failure is logged, and the gathered writer
// states are checked before the snapshot is taken.
Error IVssBackupComponents2003::PreBackup(uint32_t timeout) {
  if (Error err = startWaitLogged([&] { return PrepareForBackup(); }, timeout, clock_,
                                  "Could not prepare for backup: %v", "Could not prepare for backup wait: %v"))
    return err;
  if (Error err = startWaitLogged([&] { return GatherWriterStatus(); }, timeout, clock_,
                                  "Could not gather writer status: %v", "Could not gather writer status wait: %v"))
    return err;
  Result<uint32_t> count = GetWriterStatusCount();
  if (!count) {
    log::Technical("Could not get writer status count: %v", count.error());
    return count.error();
  }
  // A count of zero skips the check and goes straight to freeing the status.
  for (uint32_t i = 0; i < *count; ++i) {
    Result<WriterStatus> w = GetWriterStatus(i);
    if (!w) {
      (void)FreeWriterStatus();
      return w.error();
    }
    // A writer passes only if it is stable and reports no failure; the gathered status is freed
    // before returning the error, just as on a failed read.
    if (w->state != VSS_WS_STABLE || w->failure != 0) {
      (void)FreeWriterStatus();
      return Error::New(Format("Writer %s (0x%.X : 0x%.X) is not ready: VSS_WRITER_STATE=%d HRESULT=0x%.X\n", w->name,
                               guidBytes(w->instance), guidBytes(w->writerClass), w->state, w->failure));
    }
  }
  if (Error err = FreeWriterStatus()) {
    log::Technical("Could not free writer status: %v", err);
    return err;
  }
  // The status gathered after the snapshot is freed but its writer states are not checked.
  if (Error err = startWaitLogged([&] { return DoSnapshotSet(); }, timeout, clock_, "Could not do snapshot set: %v",
                                  "Could not do snapshot set wait: %v"))
    return err;
  if (Error err = startWaitLogged([&] { return GatherWriterStatus(); }, timeout, clock_,
                                  "Could not gather writer status: %v", "Could not gather writer status wait: %v"))
    return err;
  if (Error err = FreeWriterStatus()) {
    log::Technical("Could not free writer status: %v", err);
    return err;
  }
  return Error();
}

// The properties are freed first, on every path, so `props` must not be used after this call even
// when BackupComplete fails.
Error IVssBackupComponentsXP::CloseBackup(VSS_SNAPSHOT_PROP& props, uint32_t timeout) {
  VssFreeSnapshotProperties(props);
  if (Error err = runAndWait(BackupComplete(), timeout)) return err;
  return runAndWait(GatherWriterStatus(), timeout);
}

// As on XP, but the status gathered at the end is also freed.
Error IVssBackupComponents2003::CloseBackup(VSS_SNAPSHOT_PROP& props, uint32_t timeout) {
  VssFreeSnapshotProperties(props);
  if (Error err = runAndWait(BackupComplete(), timeout)) return err;
  if (Error err = runAndWait(GatherWriterStatus(), timeout)) return err;
  return FreeWriterStatus();
}

// Chooses the wrapper from the version string alone; the same string also decides the async Wait
// form on each call.
std::unique_ptr<IVssBackupComponents> WrapComponents(void* object, std::string_view v, Clock& clock) {
  if (UsesXPLayout(v)) return std::make_unique<IVssBackupComponentsXP>(object, clock);
  return std::make_unique<IVssBackupComponents2003>(object, clock);
}

// The 32-bit-on-64-bit check runs before COM is started, so that case needs no cleanup.
Result<std::unique_ptr<IVssBackupComponents>> Initialize(Clock& clock) {
  // Known before any COM work: the service would refuse it after all of it.
  if (const Provider& p = CurrentProvider(); p.UnderWow64 && p.UnderWow64()) return Fail(ErrUnderWow64);
  if (Error err = CoInitialize()) return Fail(err);
  // From here on, each failure undoes the steps that succeeded before it: first COM alone, then,
  // once the object exists, Terminate through `undo`.
  if (Error err = CoInitializeSecurity()) {
    CoUnInitialize();
    return Fail(err);
  }
  void* object = nullptr;
  if (Error err = CreateVssBackupComponents(&object)) {
    CoUnInitialize();
    return Fail(err);
  }
  std::unique_ptr<IVssBackupComponents> c = WrapComponents(object, version(), clock);
  // Terminate releases the object and uninitializes COM; its own error is dropped so the original
  // failure is the one returned.
  auto undo = [&](Error err) -> Result<std::unique_ptr<IVssBackupComponents>> {
    (void)c->Terminate();
    return Fail(err);
  };
  log::Technical("Initializing for backup");
  if (Error err = c->InitializeForBackup()) return undo(err);
  log::Technical("Setting context");
  if (Error err = c->SetContext()) return undo(err);
  log::Technical("Setting state");
  if (Error err = c->SetBackupState()) return undo(err);
  Result<IVssASync> metadata = c->GatherWriterMetadata();
  if (!metadata) return undo(metadata.error());
  // The metadata is never read; waiting lets the writers settle.
  log::Technical("Waiting for writer metadata");
  // Waits with kInfinite, so XP and "Windows 5.2" waits have no timeout; polling still gives up
  // after kAsyncGiveUp.
  const Error waited = WaitAndCheckForAsyncOperation(*metadata, kInfinite, clock);
  (void)metadata->Release();
  if (waited) return undo(waited);
  log::Technical("Initialized VSS successfully");
  return c;
}

}  // namespace ridover::vss
