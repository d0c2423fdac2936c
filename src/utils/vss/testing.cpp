/*
 * A fake snapshot service for tests that stands in for both the library functions and the COM
 * objects the layer calls through its function tables. The library functions reach the fake
 * through the file-wide `current` pointer, which the constructor installs together with the
 * Provider table. Objects handed out through CreateVssBackupComponents start with a table pointer
 * and a back pointer to their ScriptedProvider, so each static slot function finds the fake that
 * owns it. Every slot records the call in `calls` and takes its result from next(), which pops the
 * per-method queue filled by Script(). Asynchronous operations get their own objects, whose
 * QueryStatus reads the statuses set by AsyncStatuses().
 */
#include "utils/vss/testing.hpp"

#include <array>
#include <cstring>
#include <utility>

#include "base/format.hpp"
#include "utils/vss/strings.hpp"

namespace ridover::vss {

// The table pointer must stay first: the layer reads the first word of the object as its function
// table, exactly as with a real COM object.
struct ScriptedProvider::Object {
  void* const* vtbl;
  ScriptedProvider* owner;
};

// Same leading layout as Object, so ownerOf() also works on an async object; `method` names the
// operation that started it and selects its scripted statuses.
struct ScriptedProvider::Async {
  void* const* vtbl;
  ScriptedProvider* owner;
  std::string method;
  // How many QueryStatus calls have reached status() for this object; it indexes the scripted
  // status list.
  size_t polls = 0;
};

namespace {

// The fake the library functions report to; they get no object pointer. Only one ScriptedProvider
// can be current at a time, and it is null outside its lifetime.
ScriptedProvider* current = nullptr;

using Object = ScriptedProvider::Object;
using Async = ScriptedProvider::Async;

// Works for both Object and Async, since both place `owner` directly after the table pointer.
ScriptedProvider& ownerOf(void* p) { return *static_cast<Object*>(p)->owner; }

// Reads up to the first NUL, so `p` must be non-null and NUL-terminated.
std::string narrow(const char16_t* p) {
  size_t n = 0;
  while (p[n] != 0) ++n;
  return FromUTF16(std::u16string_view(p, n));
}

// Fills every slot that has no scripted method; calling one records "slot N", where N is its index
// in the table, so a test can see which wrong slot the layer reached.
template <int N>
HRESULT RIDOVER_COMCALL unexpectedSlot(void* p) {
  ownerOf(p).calls.push_back(Format("slot %d", N));
  return E_NOTIMPL;
}

template <size_t... I>
constexpr std::array<void*, sizeof...(I)> unexpectedSlots(std::index_sequence<I...>) {
  return {reinterpret_cast<void*>(&unexpectedSlot<static_cast<int>(I)>)...};
}

// Only the components object's Release goes through next(); an async object's Release is recorded
// as "Release(method)" and cannot be scripted.
HRESULT RIDOVER_COMCALL mRelease(void* p) { return ownerOf(p).next("Release"); }
HRESULT RIDOVER_COMCALL mInitializeForBackup(void* p, BSTR xml) {
  // Both forms use the script under "InitializeForBackup", because next() keys on the text before
  // the first parenthesis.
  return ownerOf(p).next(xml == nullptr ? "InitializeForBackup" : "InitializeForBackup(xml)");
}
HRESULT RIDOVER_COMCALL mSetBackupState(void* p, bool select, bool bootable, int32_t type, bool partial) {
  return ownerOf(p).next(Format("SetBackupState(%t,%t,%d,%t)", select, bootable, type, partial));
}
HRESULT RIDOVER_COMCALL mGatherWriterMetadata(void* p, void** a) {
  return ownerOf(p).startAsync("GatherWriterMetadata", a);
}
HRESULT RIDOVER_COMCALL mPrepareForBackup(void* p, void** a) { return ownerOf(p).startAsync("PrepareForBackup", a); }
HRESULT RIDOVER_COMCALL mGatherWriterStatus(void* p, void** a) {
  return ownerOf(p).startAsync("GatherWriterStatus", a);
}
HRESULT RIDOVER_COMCALL mBackupComplete(void* p, void** a) { return ownerOf(p).startAsync("BackupComplete", a); }
HRESULT RIDOVER_COMCALL mDoSnapshotSet(void* p, void** a) { return ownerOf(p).startAsync("DoSnapshotSet", a); }
// The count is written before the scripted result is taken, so even a failing call reports
// writers.size().
HRESULT RIDOVER_COMCALL mGetWriterStatusCount(void* p, uint32_t* count) {
  ScriptedProvider& o = ownerOf(p);
  *count = static_cast<uint32_t>(o.writers.size());
  return o.next("GetWriterStatusCount");
}
HRESULT RIDOVER_COMCALL mFreeWriterStatus(void* p) { return ownerOf(p).next("FreeWriterStatus"); }
HRESULT RIDOVER_COMCALL mGetWriterStatus(void* p, uint32_t index, GUID* instance, GUID* writerClass, BSTR* name,
                                         uint32_t* state, uint32_t* failure) {
  ScriptedProvider& o = ownerOf(p);
  const HRESULT hr = o.next(Format("GetWriterStatus(%d)", index));
  // Outputs are filled only on success and for an index that exists among `writers`; each name is
  // a fresh BSTR that the layer is expected to free with SysFreeString.
  if (hr != S_OK || index >= o.writers.size()) return hr;
  const ScriptedProvider::Writer& w = o.writers[index];
  *instance = w.instance;
  *writerClass = w.writerClass;
  *name = o.newName(w.name);
  *state = w.state;
  *failure = w.failure;
  return S_OK;
}
// The set id is written before the result is taken, so it is set whatever the script returns.
HRESULT RIDOVER_COMCALL mStartSnapshotSet(void* p, GUID* id) {
  *id = GUID{0x5E7, 0, 0, {}};
  return ownerOf(p).next("StartSnapshotSet");
}
HRESULT RIDOVER_COMCALL mAddToSnapshotSet(void* p, const char16_t* volume, GUID provider, GUID* id) {
  ScriptedProvider& o = ownerOf(p);
  // Recorded with the volume text, e.g. "AddToSnapshotSet(C:\)", and ",provider" when a non-null
  // provider GUID is passed; the id is `snapshotId` only on success.
  const HRESULT hr = o.next(Format("AddToSnapshotSet(%s%s)", narrow(volume), provider == GUID_NULL ? "" : ",provider"));
  if (hr == S_OK) *id = o.snapshotId;
  return hr;
}
HRESULT RIDOVER_COMCALL mGetSnapshotProperties(void* p, GUID id, VSS_SNAPSHOT_PROP* props) {
  ScriptedProvider& o = ownerOf(p);
  // A request for any id other than `snapshotId` is recorded with "(other id)" but still uses the
  // same script and still succeeds.
  const HRESULT hr = o.next(id == o.snapshotId ? "GetSnapshotProperties" : "GetSnapshotProperties(other id)");
  if (hr != S_OK) return hr;
  *props = VSS_SNAPSHOT_PROP{};
  props->M_SnapshotId = id;
  // The device path is a new copy that is tracked until VssFreeSnapshotProperties or the
  // destructor releases it.
  props->M_pwszSnapshotDeviceObject = o.newDevice();
  return S_OK;
}
HRESULT RIDOVER_COMCALL mIsVolumeSupported(void* p, GUID provider, const char16_t* volume, int32_t* supported) {
  ScriptedProvider& o = ownerOf(p);
  const HRESULT hr =
      o.next(Format("IsVolumeSupported(%s%s)", narrow(volume), provider == GUID_NULL ? "" : ",provider"));
  if (hr == S_OK) *supported = o.volumeSupported;
  return hr;
}

// The two table layouts written out in full, independently of the slot
// numbers the layer uses, so a wrong slot there reaches the wrong method here.
const std::vector<std::string_view> kMethods2003 = {
    "QueryInterface", "AddRef", "Release", "GetWriterComponentsCount", "GetWriterComponents", "InitializeForBackup",
    "SetBackupState", "InitializeForRestore", "SetRestoreState", "GatherWriterMetadata", "GetWriterMetadataCount",
    "GetWriterMetadata", "FreeWriterMetadata", "AddComponent", "PrepareForBackup", "AbortBackup",
    "GatherWriterStatus", "GetWriterStatusCount", "FreeWriterStatus", "GetWriterStatus", "SetBackupSucceeded",
    "SetBackupOptions", "SetSelectedForRestore", "SetRestoreOptions", "SetAdditionalRestores",
    "SetPreviousBackupStamp", "SaveAsXML", "BackupComplete", "AddAlternativeLocationMapping",
    "AddRestoreSubcomponent", "SetFileRestoreStatus", "AddNewTarget", "SetRangesFilePath", "PreRestore",
    "PostRestore", "SetContext", "StartSnapshotSet", "AddToSnapshotSet", "DoSnapshotSet", "DeleteSnapshots",
    "ImportSnapshots", "BreakSnapshotSet", "GetSnapshotProperties", "Query", "IsVolumeSupported",
    "DisableWriterClasses", "EnableWriterClasses", "DisableWriterInstances", "ExposeSnapshot", "RevertToSnapshot",
    "QueryRevertStatus"};
// The XP layout has 47 names against 51 for 2003: it has no SetRestoreState, AddNewTarget,
// SetRangesFilePath, RevertToSnapshot or QueryRevertStatus, and it adds RemountReadWrite. From
// GatherWriterMetadata on, every shared method therefore sits at a different index, e.g.
// GatherWriterMetadata at 8 here and at 9 in 2003.
const std::vector<std::string_view> kMethodsXP = {
    "QueryInterface", "AddRef", "Release", "GetWriterComponentsCount", "GetWriterComponents", "InitializeForBackup",
    "SetBackupState", "InitializeForRestore", "GatherWriterMetadata", "GetWriterMetadataCount", "GetWriterMetadata",
    "FreeWriterMetadata", "AddComponent", "PrepareForBackup", "AbortBackup", "GatherWriterStatus",
    "GetWriterStatusCount", "FreeWriterStatus", "GetWriterStatus", "SetBackupSucceeded", "SetBackupOptions",
    "SetSelectedForRestore", "SetRestoreOptions", "SetAdditionalRestores", "SetPreviousBackupStamp", "SaveAsXML",
    "BackupComplete", "AddAlternativeLocationMapping", "AddRestoreSubcomponent", "SetFileRestoreStatus",
    "PreRestore", "PostRestore", "SetContext", "StartSnapshotSet", "AddToSnapshotSet", "DoSnapshotSet",
    "DeleteSnapshots", "ImportSnapshots", "RemountReadWrite", "BreakSnapshotSet", "GetSnapshotProperties", "Query",
    "IsVolumeSupported", "DisableWriterClasses", "EnableWriterClasses", "DisableWriterInstances", "ExposeSnapshot"};

// Starts from an unexpectedSlot in every position, then puts the scripted function at each index
// whose name is in the map. `methods` may hold at most 51 names, the size of the `unexpected`
// array it is copied from.
std::vector<void*> componentsTable(const std::vector<std::string_view>& methods) {
  static const auto unexpected = unexpectedSlots(std::make_index_sequence<51>());
  const std::map<std::string_view, void*> scripted = {
      {"Release", reinterpret_cast<void*>(&mRelease)},
      {"InitializeForBackup", reinterpret_cast<void*>(&mInitializeForBackup)},
      {"SetBackupState", reinterpret_cast<void*>(&mSetBackupState)},
      {"GatherWriterMetadata", reinterpret_cast<void*>(&mGatherWriterMetadata)},
      {"PrepareForBackup", reinterpret_cast<void*>(&mPrepareForBackup)},
      {"GatherWriterStatus", reinterpret_cast<void*>(&mGatherWriterStatus)},
      {"GetWriterStatusCount", reinterpret_cast<void*>(&mGetWriterStatusCount)},
      {"FreeWriterStatus", reinterpret_cast<void*>(&mFreeWriterStatus)},
      {"GetWriterStatus", reinterpret_cast<void*>(&mGetWriterStatus)},
      {"BackupComplete", reinterpret_cast<void*>(&mBackupComplete)},
      {"StartSnapshotSet", reinterpret_cast<void*>(&mStartSnapshotSet)},
      {"AddToSnapshotSet", reinterpret_cast<void*>(&mAddToSnapshotSet)},
      {"DoSnapshotSet", reinterpret_cast<void*>(&mDoSnapshotSet)},
      {"GetSnapshotProperties", reinterpret_cast<void*>(&mGetSnapshotProperties)},
      {"IsVolumeSupported", reinterpret_cast<void*>(&mIsVolumeSupported)},
  };
  std::vector<void*> t(unexpected.begin(), unexpected.begin() + methods.size());
  for (size_t i = 0; i < methods.size(); ++i) {
    // A name that is not in the map keeps its "slot N" function. For example, index 7 of the XP
    // table is InitializeForRestore, so a call there records "slot 7".
    if (auto it = scripted.find(methods[i]); it != scripted.end()) t[i] = it->second;
  }
  return t;
}

const std::vector<void*>& tableXP() {
  // Built once and kept for the life of the process, so the data() pointer stored in every Object
  // stays valid.
  static const std::vector<void*> t = componentsTable(kMethodsXP);
  return t;
}
const std::vector<void*>& table2003() {
  static const std::vector<void*> t = componentsTable(kMethods2003);
  return t;
}

// Used only by the async slot functions, whose first argument is always an Async made by
// startAsync().
Async& asyncOf(void* p) { return *static_cast<Async*>(p); }

HRESULT RIDOVER_COMCALL aRelease(void* p) {
  Async& a = asyncOf(p);
  // Recorded with the starting method, e.g. "Release(DoSnapshotSet)", so a test can check that
  // every async object was released.
  a.owner->calls.push_back("Release(" + a.method + ")");
  return S_OK;
}
HRESULT RIDOVER_COMCALL aWaitXP(void* p) {
  Async& a = asyncOf(p);
  a.owner->calls.push_back("Wait()");
  return a.owner->waitResult;
}
// The 2003 Wait takes a timeout and records it, e.g. "Wait(4294967295)"; the XP form records
// "Wait()".
HRESULT RIDOVER_COMCALL aWait2003(void* p, uint32_t ms) {
  Async& a = asyncOf(p);
  a.owner->calls.push_back(Format("Wait(%d)", ms));
  return a.owner->waitResult;
}
HRESULT RIDOVER_COMCALL aQueryStatus(void* p, HRESULT* status, int32_t* reserved) {
  Async& a = asyncOf(p);
  a.owner->calls.push_back(reserved == nullptr ? "QueryStatus" : "QueryStatus(reserved)");
  // A scripted failure leaves `status` unwritten and does not advance the object's poll count.
  if (a.owner->queryStatusResult != S_OK) return a.owner->queryStatusResult;
  *status = a.owner->status(a);
  return S_OK;
}

// Six slots: 2 is Release, 4 is Wait and 5 is QueryStatus; the others record "slot N". The two
// tables differ only in the Wait signature.
void* const kAsyncTableXP[] = {
    reinterpret_cast<void*>(&unexpectedSlot<0>), reinterpret_cast<void*>(&unexpectedSlot<1>),
    reinterpret_cast<void*>(&aRelease),          reinterpret_cast<void*>(&unexpectedSlot<3>),
    reinterpret_cast<void*>(&aWaitXP),           reinterpret_cast<void*>(&aQueryStatus),
};
void* const kAsyncTable2003[] = {
    reinterpret_cast<void*>(&unexpectedSlot<0>), reinterpret_cast<void*>(&unexpectedSlot<1>),
    reinterpret_cast<void*>(&aRelease),          reinterpret_cast<void*>(&unexpectedSlot<3>),
    reinterpret_cast<void*>(&aWait2003),         reinterpret_cast<void*>(&aQueryStatus),
};

HRESULT RIDOVER_COMCALL lCoInitialize(void* reserved) {
  return current->next(reserved == nullptr ? "CoInitialize" : "CoInitialize(reserved)");
}
HRESULT RIDOVER_COMCALL lCoInitializeSecurity(void* sd, int32_t count, void* services, void* r1, uint32_t authn,
                                              uint32_t imp, void* authList, uint32_t caps, void* r3) {
  // Any non-null pointer argument adds ",ptr" to the record, so a test can check that the layer
  // passes nulls and the expected levels.
  const bool nulls = sd == nullptr && services == nullptr && r1 == nullptr && authList == nullptr && r3 == nullptr;
  return current->next(Format("CoInitializeSecurity(%d,%d,%d,%d%s)", count, authn, imp, caps, nulls ? "" : ",ptr"));
}
void RIDOVER_COMCALL lCoUninitialize() { current->calls.push_back("CoUninitialize"); }
HRESULT RIDOVER_COMCALL lCreate(void** pComponents) {
  const HRESULT hr = current->next("CreateVssBackupComponents");
  // A new object is created only on success, and it takes its table from `version`.
  if (hr == S_OK) *pComponents = current->newObject();
  return hr;
}
void RIDOVER_COMCALL lFreeProps(VSS_SNAPSHOT_PROP* props) {
  current->calls.push_back("VssFreeSnapshotProperties");
  // Only strings handed out by newDevice() are freed; the field is then cleared, so a second call
  // with the same props frees nothing.
  current->freeDevice(props->M_pwszSnapshotDeviceObject);
  props->M_pwszSnapshotDeviceObject = nullptr;
}
void RIDOVER_COMCALL lSysFreeString(BSTR s) {
  current->calls.push_back("SysFreeString");
  current->freeName(s);
}
const std::string& lGetVersion() { return current->version; }
bool lUnderWow64() { return current->wow64; }

}  // namespace

// Fills in each library entry of the Provider with a fake that reports to `current`; entries left
// unset are null.
ScriptedProvider::ScriptedProvider(std::string v) : version(std::move(v)) {
  provider_.CoInitialize = &lCoInitialize;
  provider_.CoInitializeSecurity = &lCoInitializeSecurity;
  provider_.CoUninitialize = &lCoUninitialize;
  provider_.CreateVssBackupComponents = &lCreate;
  provider_.VssFreeSnapshotProperties = &lFreeProps;
  provider_.SysFreeString = &lSysFreeString;
  provider_.GetVersion = &lGetVersion;
  provider_.UnderWow64 = &lUnderWow64;
  // `current` is set before SetProvider, so the layer can never reach a library fake while
  // `current` is still null.
  current = this;
  SetProvider(&provider_);
}

ScriptedProvider::~ScriptedProvider() {
  // The provider is uninstalled before `current` is cleared, so the layer stops routing calls here
  // first. Then every string still outstanding is freed.
  SetProvider(nullptr);
  current = nullptr;
  for (char16_t* d : devices_) delete[] d;
  for (BSTR n : names_) FreeBSTR(n);
}

char16_t* ScriptedProvider::newDevice() {
  auto* device = new char16_t[devicePath.size() + 1];
  std::memcpy(device, devicePath.data(), devicePath.size() * sizeof(char16_t));
  device[devicePath.size()] = 0;
  // Tracked so that Outstanding() can report leaks and the destructor can free whatever a test
  // dropped.
  devices_.insert(device);
  return device;
}

BSTR ScriptedProvider::newName(std::u16string_view name) {
  BSTR s = AllocBSTR(name);
  names_.insert(s);
  return s;
}

void ScriptedProvider::freeDevice(char16_t* s) {
  // erase() returns 0 for a pointer that was never handed out or was already freed, so such a
  // pointer is not deleted.
  if (devices_.erase(s) > 0) delete[] s;
}

void ScriptedProvider::freeName(BSTR s) {
  if (names_.erase(s) > 0) FreeBSTR(s);
}

void ScriptedProvider::Script(const std::string& method, std::vector<HRESULT> results) {
  // Appends to the queue, so repeated Script calls for one method add up. For example,
  // Script("Release", {E_FAIL}) twice gives two failures, then S_OK.
  auto& q = results_[method];
  q.insert(q.end(), results.begin(), results.end());
}

void ScriptedProvider::AsyncStatuses(const std::string& method, std::vector<HRESULT> statuses) {
  // Replaces any earlier list, unlike Script(); the poll count is kept per async object, so each
  // new operation starts again from the first status.
  statuses_[method] = std::move(statuses);
}

int ScriptedProvider::Count(const std::string& name) const {
  int n = 0;
  // Matches whole entries only: Count("Release") does not count "Release(DoSnapshotSet)" or
  // "GetWriterStatus(0)"-style entries of other names.
  for (const std::string& c : calls) n += c == name;
  return n;
}

void* ScriptedProvider::newObject() {
  // "Windows 5.1" is the only version string that selects the XP layout; every other string, the
  // default "Windows 6.1" included, gets the 2003 table.
  const bool xp = version == "Windows 5.1";
  objects_.push_back(std::make_unique<Object>(Object{xp ? tableXP().data() : table2003().data(), this}));
  return objects_.back().get();
}

HRESULT ScriptedProvider::next(const std::string& call) {
  calls.push_back(call);
  // Scripts are keyed by the bare method name.
  const std::string method = call.substr(0, call.find('('));
  // For example, "SetBackupState(false,false,5,false)" is looked up as "SetBackupState", and a
  // call without parentheses uses its whole text.
  auto it = results_.find(method);
  // No script, or a script already used up, means success.
  if (it == results_.end() || it->second.empty()) return S_OK;
  const HRESULT hr = it->second.front();
  it->second.pop_front();
  return hr;
}

HRESULT ScriptedProvider::startAsync(const std::string& method, void** async) {
  const HRESULT hr = next(method);
  if (hr != S_OK) return hr;
  const bool xp = version == "Windows 5.1";
  // An async object exists only when the start succeeds; it keeps the starting method name, which
  // selects its statuses and labels its Release.
  asyncs_.push_back(std::make_unique<Async>(Async{xp ? kAsyncTableXP : kAsyncTable2003, this, method, 0}));
  *async = asyncs_.back().get();
  return S_OK;
}

HRESULT ScriptedProvider::status(Async& a) {
  auto it = statuses_.find(a.method);
  // An empty list counts as unscripted, which also keeps s.size() - 1 below from wrapping around.
  if (it == statuses_.end() || it->second.empty()) return VSS_S_ASYNC_FINISHED;
  const std::vector<HRESULT>& s = it->second;
  // The last status repeats. With {PENDING, PENDING, FINISHED}, polls 0 and 1 see pending, and
  // polls 2, 3 and so on see finished.
  const HRESULT st = s[std::min(a.polls, s.size() - 1)];
  ++a.polls;
  return st;
}

}  // namespace ridover::vss
