// A stand-in vssapi.dll for the tests of the Windows snapshot provider: it is
// loaded in place of the system's library (from the test program's folder)
// and exports the same two functions, the creator of the backup-components
// object and the release of snapshot properties.
//
// Its objects answer every slot the snapshot flow calls, in either table
// layout, record each call with its arguments, count their references, and
// fail any call with any result code or report any asynchronous status the
// test scripts. Its snapshot device is a folder the test fills with a frozen
// copy of the volume's files. The test drives it through the StandIn*
// functions below, which it looks up in the loaded library.
//
// Test support only: never part of the product.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#if defined(__i386__)
#define STANDIN_CALL __stdcall
#else
#define STANDIN_CALL
#endif

namespace {

using HR = uint32_t;
constexpr HR kOk = 0;
constexpr HR kNoInterface = 0x80004002;
constexpr HR kNotImpl = 0x80004001;
constexpr HR kFinished = 0x0004230A;

struct Guid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
constexpr Guid kSnapshotId{0x5A5A0001, 0x0002, 0x0003, {4, 5, 6, 7, 8, 9, 10, 11}};
constexpr Guid kSetId{0x5E7, 0x0001, 0x0002, {3, 4, 5, 6, 7, 8, 9, 10}};

struct SnapshotProp {
  Guid snapshotId;
  Guid snapshotSetId;
  int32_t snapshotsCount;
  wchar_t* deviceObject;
  wchar_t* originalVolumeName;
  wchar_t* originatingMachine;
  wchar_t* serviceMachine;
  wchar_t* exposedName;
  wchar_t* exposedPath;
  Guid providerId;
  uint32_t attributes;
  int64_t created;
  uint32_t status;
};

// One object of either kind; kept until the library is reset so that a
// release too many is counted rather than touching freed memory.
struct Object {
  void* const* vtbl;
  bool async;
  std::string method;  // what produced an asynchronous object
  long refs = 1;
  size_t polls = 0;
};

struct Writer {
  std::wstring name;
  uint32_t state;
  uint32_t failure;
};

struct State {
  std::mutex mu;
  bool xp = false;
  std::map<std::string, std::deque<HR>> results;
  std::map<std::string, std::vector<HR>> statuses;
  std::vector<std::string> calls;
  std::vector<Object*> objects;
  int overReleases = 0;
  std::vector<Writer> writers;
  std::wstring device = L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1";
  int outstandingProps = 0;
  bool snapshotTaken = false;
  bool snapshotRemoved = false;
};

State& state() {
  static State* s = new State;
  return *s;
}

std::string narrow(const wchar_t* w) {
  if (w == nullptr) return "null";
  std::string out;
  for (; *w; ++w) out.push_back(*w < 0x80 ? static_cast<char>(*w) : '?');
  return out;
}

std::string guidText(const Guid& g) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X", static_cast<unsigned>(g.Data1), g.Data2, g.Data3,
                g.Data4[0], g.Data4[1]);
  for (int i = 2; i < 8; ++i) std::snprintf(buf + std::strlen(buf), 4, "%02X", g.Data4[i]);
  bool null = g.Data1 == 0 && g.Data2 == 0 && g.Data3 == 0;
  for (uint8_t b : g.Data4) null = null && b == 0;
  return null ? "GUID_NULL" : buf;
}

// Records `call` and returns the result scripted for its method (`key`, or
// else the part of `call` before any parenthesis), S_OK once the script is
// used up.
HR record(const std::string& call, const std::string& key = "") {
  State& s = state();
  s.calls.push_back(call);
  auto it = s.results.find(key.empty() ? call.substr(0, call.find('(')) : key);
  if (it == s.results.end() || it->second.empty()) return kOk;
  const HR hr = it->second.front();
  it->second.pop_front();
  return hr;
}

Object& self(void* p) { return *static_cast<Object*>(p); }

// --- the asynchronous-operation object ---

HR STANDIN_CALL aQueryInterface(void* p, const void*, void** out) {
  std::lock_guard lock(state().mu);
  record("QueryInterface(" + self(p).method + ")");
  if (out) *out = nullptr;
  return kNoInterface;
}
ULONG STANDIN_CALL addRef(void* p) {
  std::lock_guard lock(state().mu);
  Object& o = self(p);
  record(o.async ? "AddRef(" + o.method + ")" : "AddRef");
  return static_cast<ULONG>(++o.refs);
}
ULONG STANDIN_CALL release(void* p) {
  State& s = state();
  std::lock_guard lock(s.mu);
  Object& o = self(p);
  // "Release" scripts the components object's, "AsyncRelease" the others'.
  const HR hr = o.async ? record("Release(" + o.method + ")", "AsyncRelease") : record("Release");
  if (o.refs <= 0) {
    ++s.overReleases;
    return 0;
  }
  if (--o.refs == 0 && !o.async && s.snapshotTaken) s.snapshotRemoved = true;
  // A scripted failure of Release is what the caller sees; the count still
  // drops, as the object's reference was given up.
  return hr != kOk ? hr : static_cast<ULONG>(o.refs);
}
HR STANDIN_CALL aCancel(void* p) {
  std::lock_guard lock(state().mu);
  return record("Cancel(" + self(p).method + ")");
}
HR STANDIN_CALL aWaitXP(void* p) {
  std::lock_guard lock(state().mu);
  return record("Wait()");
}
HR STANDIN_CALL aWait2003(void* p, DWORD ms) {
  std::lock_guard lock(state().mu);
  return record("Wait(" + std::to_string(ms) + ")");
}
HR STANDIN_CALL aQueryStatus(void* p, HR* status, int32_t* reserved) {
  State& s = state();
  std::lock_guard lock(s.mu);
  Object& o = self(p);
  const HR hr = record(reserved == nullptr ? "QueryStatus" : "QueryStatus(reserved)");
  if (hr != kOk) return hr;
  auto it = s.statuses.find(o.method);
  if (it == s.statuses.end() || it->second.empty()) {
    *status = kFinished;
  } else {
    *status = it->second[std::min(o.polls, it->second.size() - 1)];
  }
  ++o.polls;
  return kOk;
}

// The XP form of Wait takes no timeout.
void* const kAsyncTableXP[] = {reinterpret_cast<void*>(&aQueryInterface), reinterpret_cast<void*>(&addRef),
                               reinterpret_cast<void*>(&release),         reinterpret_cast<void*>(&aCancel),
                               reinterpret_cast<void*>(&aWaitXP),         reinterpret_cast<void*>(&aQueryStatus)};
void* const kAsyncTable2003[] = {reinterpret_cast<void*>(&aQueryInterface), reinterpret_cast<void*>(&addRef),
                                 reinterpret_cast<void*>(&release),         reinterpret_cast<void*>(&aCancel),
                                 reinterpret_cast<void*>(&aWait2003),       reinterpret_cast<void*>(&aQueryStatus)};

HR startAsync(const std::string& call, void** out) {
  State& s = state();
  const HR hr = record(call);
  if (hr != kOk) return hr;
  auto* a = new Object{s.xp ? kAsyncTableXP : kAsyncTable2003, true, call};
  s.objects.push_back(a);
  *out = a;
  return kOk;
}

// --- the backup-components object ---

HR STANDIN_CALL cQueryInterface(void*, const void*, void** out) {
  std::lock_guard lock(state().mu);
  record("QueryInterface");
  if (out) *out = nullptr;
  return kNoInterface;
}
HR STANDIN_CALL cInitializeForBackup(void*, wchar_t* xml) {
  std::lock_guard lock(state().mu);
  return record(std::string("InitializeForBackup(") + (xml ? narrow(xml) : "null") + ")");
}
HR STANDIN_CALL cSetBackupState(void*, bool select, bool bootable, int32_t type, bool partial) {
  std::lock_guard lock(state().mu);
  return record("SetBackupState(" + std::to_string(select) + "," + std::to_string(bootable) + "," +
                std::to_string(type) + "," + std::to_string(partial) + ")");
}
HR STANDIN_CALL cSetContext(void*, long context) {
  std::lock_guard lock(state().mu);
  return record("SetContext(" + std::to_string(context) + ")");
}
HR STANDIN_CALL cGatherWriterMetadata(void*, void** a) {
  std::lock_guard lock(state().mu);
  return startAsync("GatherWriterMetadata", a);
}
HR STANDIN_CALL cPrepareForBackup(void*, void** a) {
  std::lock_guard lock(state().mu);
  return startAsync("PrepareForBackup", a);
}
HR STANDIN_CALL cGatherWriterStatus(void*, void** a) {
  std::lock_guard lock(state().mu);
  return startAsync("GatherWriterStatus", a);
}
HR STANDIN_CALL cBackupComplete(void*, void** a) {
  std::lock_guard lock(state().mu);
  return startAsync("BackupComplete", a);
}
HR STANDIN_CALL cDoSnapshotSet(void*, void** a) {
  State& s = state();
  std::lock_guard lock(s.mu);
  const HR hr = startAsync("DoSnapshotSet", a);
  if (hr == kOk) s.snapshotTaken = true;
  return hr;
}
HR STANDIN_CALL cGetWriterStatusCount(void*, UINT* count) {
  State& s = state();
  std::lock_guard lock(s.mu);
  const HR hr = record("GetWriterStatusCount");
  if (hr == kOk) *count = static_cast<UINT>(s.writers.size());
  return hr;
}
HR STANDIN_CALL cFreeWriterStatus(void*) {
  std::lock_guard lock(state().mu);
  return record("FreeWriterStatus");
}
HR STANDIN_CALL cGetWriterStatus(void*, UINT index, Guid* instance, Guid* writerClass, BSTR* name, uint32_t* st,
                                 uint32_t* failure) {
  State& s = state();
  std::lock_guard lock(s.mu);
  const HR hr = record("GetWriterStatus(" + std::to_string(index) + ")");
  if (hr != kOk) return hr;
  if (index >= s.writers.size()) return 0x80070057;
  const Writer& w = s.writers[index];
  *instance = Guid{0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, static_cast<uint8_t>(index)}};
  *writerClass = Guid{0xC1A55, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, static_cast<uint8_t>(index)}};
  // Released by the caller through OleAut32, as the system's are.
  *name = ::SysAllocString(w.name.c_str());
  *st = w.state;
  *failure = w.failure;
  return kOk;
}
HR STANDIN_CALL cStartSnapshotSet(void*, Guid* id) {
  std::lock_guard lock(state().mu);
  const HR hr = record("StartSnapshotSet");
  if (hr == kOk) *id = kSetId;
  return hr;
}
HR STANDIN_CALL cAddToSnapshotSet(void*, const wchar_t* volume, Guid provider, Guid* id) {
  std::lock_guard lock(state().mu);
  const HR hr = record("AddToSnapshotSet(" + narrow(volume) + "," + guidText(provider) + ")");
  if (hr == kOk) *id = kSnapshotId;
  return hr;
}
HR STANDIN_CALL cIsVolumeSupported(void*, Guid provider, const wchar_t* volume, int32_t* supported) {
  std::lock_guard lock(state().mu);
  const HR hr = record("IsVolumeSupported(" + guidText(provider) + "," + narrow(volume) + ")");
  if (hr == kOk) *supported = 1;
  return hr;
}
HR STANDIN_CALL cDeleteSnapshots(void*, Guid id, int type, BOOL force, LONG* deleted, Guid* failed) {
  std::lock_guard lock(state().mu);
  return record("DeleteSnapshots(" + guidText(id) + ")");
}
wchar_t* copyOf(const std::wstring& s) {
  auto* out = static_cast<wchar_t*>(::CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  std::memcpy(out, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
  return out;
}
HR STANDIN_CALL cGetSnapshotProperties(void*, Guid id, SnapshotProp* props) {
  State& s = state();
  std::lock_guard lock(s.mu);
  const HR hr = record("GetSnapshotProperties(" + guidText(id) + ")");
  if (hr != kOk) return hr;
  if (std::memcmp(&id, &kSnapshotId, sizeof id) != 0 || !s.snapshotTaken) return 0x80042308;
  std::memset(props, 0, sizeof *props);
  props->snapshotId = id;
  props->snapshotSetId = kSetId;
  props->snapshotsCount = 1;
  props->deviceObject = copyOf(s.device);
  props->originalVolumeName = copyOf(L"\\\\?\\Volume{00000000-0000-0000-0000-000000000001}\\");
  ++s.outstandingProps;
  return kOk;
}

// The two table layouts, written out by method name, so that a slot number
// the provider gets wrong reaches a method that records it as unexpected.
const char* const kMethods2003[] = {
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
const char* const kMethodsXP[] = {
    "QueryInterface", "AddRef", "Release", "GetWriterComponentsCount", "GetWriterComponents", "InitializeForBackup",
    "SetBackupState", "InitializeForRestore", "GatherWriterMetadata", "GetWriterMetadataCount", "GetWriterMetadata",
    "FreeWriterMetadata", "AddComponent", "PrepareForBackup", "AbortBackup", "GatherWriterStatus",
    "GetWriterStatusCount", "FreeWriterStatus", "GetWriterStatus", "SetBackupSucceeded", "SetBackupOptions",
    "SetSelectedForRestore", "SetRestoreOptions", "SetAdditionalRestores", "SetPreviousBackupStamp", "SaveAsXML",
    "BackupComplete", "AddAlternativeLocationMapping", "AddRestoreSubcomponent", "SetFileRestoreStatus",
    "PreRestore", "PostRestore", "SetContext", "StartSnapshotSet", "AddToSnapshotSet", "DoSnapshotSet",
    "DeleteSnapshots", "ImportSnapshots", "RemountReadWrite", "BreakSnapshotSet", "GetSnapshotProperties", "Query",
    "IsVolumeSupported", "DisableWriterClasses", "EnableWriterClasses", "DisableWriterInstances", "ExposeSnapshot"};

// A slot the flow has no business calling: recorded by its method name.
template <int N>
HR STANDIN_CALL unexpected(void*);

template <size_t N>
std::vector<void*> tableOf(const char* const (&methods)[N]);

struct Slot {
  const char* name;
  void* fn;
};
const Slot kImplemented[] = {
    {"QueryInterface", reinterpret_cast<void*>(&cQueryInterface)},
    {"AddRef", reinterpret_cast<void*>(&addRef)},
    {"Release", reinterpret_cast<void*>(&release)},
    {"InitializeForBackup", reinterpret_cast<void*>(&cInitializeForBackup)},
    {"SetBackupState", reinterpret_cast<void*>(&cSetBackupState)},
    {"SetContext", reinterpret_cast<void*>(&cSetContext)},
    {"GatherWriterMetadata", reinterpret_cast<void*>(&cGatherWriterMetadata)},
    {"PrepareForBackup", reinterpret_cast<void*>(&cPrepareForBackup)},
    {"GatherWriterStatus", reinterpret_cast<void*>(&cGatherWriterStatus)},
    {"GetWriterStatusCount", reinterpret_cast<void*>(&cGetWriterStatusCount)},
    {"FreeWriterStatus", reinterpret_cast<void*>(&cFreeWriterStatus)},
    {"GetWriterStatus", reinterpret_cast<void*>(&cGetWriterStatus)},
    {"BackupComplete", reinterpret_cast<void*>(&cBackupComplete)},
    {"StartSnapshotSet", reinterpret_cast<void*>(&cStartSnapshotSet)},
    {"AddToSnapshotSet", reinterpret_cast<void*>(&cAddToSnapshotSet)},
    {"DoSnapshotSet", reinterpret_cast<void*>(&cDoSnapshotSet)},
    {"DeleteSnapshots", reinterpret_cast<void*>(&cDeleteSnapshots)},
    {"GetSnapshotProperties", reinterpret_cast<void*>(&cGetSnapshotProperties)},
    {"IsVolumeSupported", reinterpret_cast<void*>(&cIsVolumeSupported)},
};

// The method names by slot of the table in use, for the unexpected slots.
const char* const* currentMethods() { return state().xp ? kMethodsXP : kMethods2003; }

template <int N>
HR STANDIN_CALL unexpected(void*) {
  std::lock_guard lock(state().mu);
  state().calls.push_back(std::string("unexpected slot ") + std::to_string(N) + " " + currentMethods()[N]);
  return kNotImpl;
}

template <size_t... I>
std::vector<void*> unexpectedSlots(std::index_sequence<I...>) {
  return {reinterpret_cast<void*>(&unexpected<static_cast<int>(I)>)...};
}

template <size_t N>
std::vector<void*> tableOf(const char* const (&methods)[N]) {
  std::vector<void*> t = unexpectedSlots(std::make_index_sequence<N>());
  for (size_t i = 0; i < N; ++i) {
    for (const Slot& s : kImplemented) {
      if (std::strcmp(s.name, methods[i]) == 0) t[i] = s.fn;
    }
  }
  return t;
}

const std::vector<void*>& table2003() {
  static const std::vector<void*> t = tableOf(kMethods2003);
  return t;
}
const std::vector<void*>& tableXP() {
  static const std::vector<void*> t = tableOf(kMethodsXP);
  return t;
}

HR create(void** out) {
  State& s = state();
  std::lock_guard lock(s.mu);
  const HR hr = record("CreateVssBackupComponents");
  if (hr != kOk) return hr;
  auto* c = new Object{s.xp ? tableXP().data() : table2003().data(), false, ""};
  s.objects.push_back(c);
  *out = c;
  return kOk;
}

}  // namespace

// The creator the provider looks up. The system's library exports it as a C++
// function, under its decorated names: vssapi.def gives it those names.
extern "C" HR STANDIN_CALL standinCreate(void** out) { return create(out); }

extern "C" void STANDIN_CALL VssFreeSnapshotProperties(SnapshotProp* props) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.calls.push_back("VssFreeSnapshotProperties");
  if (props->deviceObject != nullptr) --s.outstandingProps;
  for (wchar_t** w : {&props->deviceObject, &props->originalVolumeName, &props->originatingMachine,
                      &props->serviceMachine, &props->exposedName, &props->exposedPath}) {
    ::CoTaskMemFree(*w);
    *w = nullptr;
  }
}

// --- the test's controls ---

// Forgets everything and hands out the XP tables (`xp` non-zero) or the 2003
// ones from now on.
extern "C" __declspec(dllexport) void StandInReset(int xp) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.xp = xp != 0;
  s.results.clear();
  s.statuses.clear();
  s.calls.clear();
  s.objects.clear();  // kept alive: the test may still hold pointers
  s.overReleases = 0;
  s.writers.clear();
  s.device = L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1";
  s.outstandingProps = 0;
  s.snapshotTaken = false;
  s.snapshotRemoved = false;
}

// Results of successive calls of `method` ("DoSnapshotSet", "Wait",
// "QueryStatus", "Release" of the components object, "AsyncRelease",
// "CreateVssBackupComponents", ...); S_OK after.
extern "C" __declspec(dllexport) void StandInScript(const char* method, const uint32_t* results, int n) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto& q = s.results[method];
  q.insert(q.end(), results, results + n);
}

// The statuses successive polls of the operations `method` starts report; the
// last one repeats.
extern "C" __declspec(dllexport) void StandInAsyncStatuses(const char* method, const uint32_t* statuses, int n) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.statuses[method].assign(statuses, statuses + n);
}

extern "C" __declspec(dllexport) void StandInAddWriter(const wchar_t* name, uint32_t writerState, uint32_t failure) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.writers.push_back({name, writerState, failure});
}

// The snapshot's device object: for the tests a folder holding the frozen
// copy of the volume's files.
extern "C" __declspec(dllexport) void StandInSetDevice(const wchar_t* device) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.device = device;
}

// Every call so far, one per line; returns the length the whole text needs.
extern "C" __declspec(dllexport) int StandInCalls(char* buf, int capacity) {
  State& s = state();
  std::lock_guard lock(s.mu);
  std::string all;
  for (const std::string& c : s.calls) all += c + "\n";
  if (buf != nullptr && capacity > 0) {
    const size_t n = std::min(all.size(), static_cast<size_t>(capacity - 1));
    std::memcpy(buf, all.data(), n);
    buf[n] = 0;
  }
  return static_cast<int>(all.size());
}

// Reference counts: objects handed out, those still referenced, releases of
// an object no longer referenced, property records not yet freed, and whether
// the snapshot was taken and went away with its components object.
struct StandInCounts {
  int created;
  int live;
  int overReleases;
  int outstandingProps;
  int snapshotTaken;
  int snapshotRemoved;
};
extern "C" __declspec(dllexport) void StandInGetCounts(StandInCounts* out) {
  State& s = state();
  std::lock_guard lock(s.mu);
  *out = StandInCounts{static_cast<int>(s.objects.size()), 0, s.overReleases, s.outstandingProps, s.snapshotTaken,
                       s.snapshotRemoved};
  for (const Object* o : s.objects) out->live += o->refs > 0;
}
