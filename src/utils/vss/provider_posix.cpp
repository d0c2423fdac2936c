// The snapshot provider of this platform.
//
// A "snapshot" of a volume (a mount point) is a directory handle on its root,
// reached as /proc/self/fd/<n>, that the file layer knows as a snapshot root:
// files read below it are not refused for another program's exclusive lock,
// which is how the file layer stands in for a file held without sharing. The
// view is the live file system, not a point-in-time copy: a reader that needs
// a consistent file checks its modification time around the read, as on the
// plain route. The snapshot lasts until the components object is released.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "utils/fs/fs.hpp"
#include "utils/fs/snapshot_roots.hpp"
#include "utils/vss/com.hpp"
#include "utils/vss/strings.hpp"

namespace ridover::vss {
namespace {

// Result codes this provider returns, each of them described in the service's error table.
constexpr HRESULT kNotAVolume = 0x80042308;
constexpr HRESULT kProviderError = 0x80042306;
constexpr HRESULT kBadSequence = 0x80042301;

// Data1 comes from a process-wide counter starting at 1, so each call in a process differs. Data3
// is never zero, so no generated id equals GUID_NULL. Data4 stays all zero.
GUID newGuid() {
  static std::atomic<uint32_t> counter{0};
  GUID g;
  g.Data1 = counter.fetch_add(1) + 1;
  g.Data2 = static_cast<uint16_t>(::getpid());
  g.Data3 = 0x4000;  // version nibble of a generated identifier
  return g;
}

// Allocated with new[] and released by linuxFreeProps with delete[]. Text that fails to convert
// becomes an empty string: one NUL unit.
char16_t* dupWide(const std::string& s) {
  Result<std::u16string> w = ToUTF16(s);
  const std::u16string units = w ? *w : std::u16string();
  auto* out = new char16_t[units.size() + 1];
  std::memcpy(out, units.data(), units.size() * sizeof(char16_t));
  out[units.size()] = 0;
  return out;
}

// p must be non-null and end with a NUL unit; the length is found by scanning for it.
std::string narrow(const char16_t* p) {
  size_t n = 0;
  while (p[n] != 0) ++n;
  return FromUTF16(std::u16string_view(p, n));
}

// Every operation completes before it returns, so one finished operation
// object serves them all.
struct FinishedAsync {
  void* const* vtbl;
};

HRESULT RIDOVER_COMCALL asyncRelease(void*) { return S_OK; }
HRESULT RIDOVER_COMCALL asyncWait(void*, uint32_t) { return S_OK; }
HRESULT RIDOVER_COMCALL asyncQueryStatus(void*, HRESULT* status, int32_t*) {
  *status = VSS_S_ASYNC_FINISHED;
  return S_OK;
}
HRESULT RIDOVER_COMCALL notImplemented(void*) { return E_NOTIMPL; }

// The order follows async_slot. QueryInterface, AddRef and Cancel answer E_NOTIMPL. Wait takes the
// 2003 signature with a millisecond count, and QueryStatus always reports finished.
void* const kAsyncTable[] = {
    reinterpret_cast<void*>(&notImplemented),  reinterpret_cast<void*>(&notImplemented),
    reinterpret_cast<void*>(&asyncRelease),    reinterpret_cast<void*>(&notImplemented),
    reinterpret_cast<void*>(&asyncWait),       reinterpret_cast<void*>(&asyncQueryStatus),
};
FinishedAsync finished{kAsyncTable};

// fd stays -1 until DoSnapshotSet opens the volume; root is the /proc/self/fd path registered with
// the file layer for that handle.
struct Snapshot {
  GUID id;
  std::string volume;
  int fd = -1;
  std::string root;
};

// vtbl must come first so the object reads as a ComObject. refs starts at 1 for the creator. taken
// turns true after a successful DoSnapshotSet, after which StartSnapshotSet, AddToSnapshotSet and
// DoSnapshotSet return kBadSequence.
struct Components {
  void* const* vtbl;
  std::mutex mu;
  int refs = 1;
  std::vector<Snapshot> snapshots;
  bool taken = false;
};

Components* self(void* p) { return static_cast<Components*>(p); }

HRESULT RIDOVER_COMCALL cRelease(void* p) {
  Components* c = self(p);
  {
    std::lock_guard lock(c->mu);
    // Only the count changes under the lock; cleanup runs after it is released, because the mutex
    // is destroyed along with the object.
    if (--c->refs > 0) return S_OK;
  }
  for (Snapshot& s : c->snapshots) {
    // An entry with a negative fd never got a root, either because the set was not taken or
    // because its open failed, so there is nothing to undo.
    if (s.fd < 0) continue;
    fs::RemoveSnapshotRoot(s.root);
    ::close(s.fd);
  }
  delete c;
  return S_OK;
}

HRESULT RIDOVER_COMCALL cOk(void*) { return S_OK; }
HRESULT RIDOVER_COMCALL cInitializeForBackup(void*, BSTR) { return S_OK; }
HRESULT RIDOVER_COMCALL cSetBackupState(void*, bool, bool, int32_t, bool) { return S_OK; }
HRESULT RIDOVER_COMCALL cAsyncDone(void*, void** async) {
  *async = &finished;
  return S_OK;
}
HRESULT RIDOVER_COMCALL cWriterCount(void*, uint32_t* count) {
  *count = 0;  // no writers to ask
  return S_OK;
}
HRESULT RIDOVER_COMCALL cStartSet(void* p, GUID* id) {
  Components* c = self(p);
  std::lock_guard lock(c->mu);
  if (c->taken) return kBadSequence;
  *id = newGuid();
  return S_OK;
}

// A missing path fails with kNotAVolume, while an existing non-directory succeeds with supported =
// 0. The provider id is ignored.
HRESULT RIDOVER_COMCALL cIsVolumeSupported(void*, GUID, const char16_t* volume, int32_t* supported) {
  struct stat st {};
  if (::stat(narrow(volume).c_str(), &st) != 0) return kNotAVolume;
  *supported = S_ISDIR(st.st_mode) ? 1 : 0;
  return S_OK;
}

HRESULT RIDOVER_COMCALL cAddToSet(void* p, const char16_t* volume, GUID, GUID* id) {
  Components* c = self(p);
  struct stat st {};
  const std::string v = narrow(volume);
  // The volume is checked before the lock is taken; adding the same directory twice makes two
  // entries, each opened separately.
  if (::stat(v.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kNotAVolume;
  std::lock_guard lock(c->mu);
  if (c->taken) return kBadSequence;
  Snapshot s;
  s.id = newGuid();
  s.volume = v;
  c->snapshots.push_back(s);
  *id = s.id;
  return S_OK;
}

HRESULT RIDOVER_COMCALL cDoSnapshotSet(void* p, void** async) {
  Components* c = self(p);
  std::lock_guard lock(c->mu);
  if (c->taken) return kBadSequence;
  for (Snapshot& s : c->snapshots) {
    // O_PATH gives a handle that names the directory without reading it; O_CLOEXEC keeps it out of
    // child processes.
    s.fd = ::open(s.volume.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Entries opened earlier in the loop keep their handles and roots and taken stays false;
    // cRelease closes them later.
    if (s.fd < 0) return kProviderError;
    s.root = "/proc/self/fd/" + std::to_string(s.fd);
    fs::AddSnapshotRoot(s.root);
  }
  c->taken = true;
  *async = &finished;
  return S_OK;
}

HRESULT RIDOVER_COMCALL cGetProps(void* p, GUID id, VSS_SNAPSHOT_PROP* props) {
  Components* c = self(p);
  std::lock_guard lock(c->mu);
  for (const Snapshot& s : c->snapshots) {
    // Only snapshots already taken match; an unknown id, or one from a set not yet taken, gets
    // kNotAVolume.
    if (!(s.id == id) || s.fd < 0) continue;
    *props = VSS_SNAPSHOT_PROP{};
    props->M_SnapshotId = s.id;
    props->M_lSnapshotsCount = 1;
    // Both strings are fresh copies the caller frees with VssFreeSnapshotProperties; the other
    // string members stay null.
    props->M_pwszSnapshotDeviceObject = dupWide(s.root);
    props->M_pwszOriginalVolumeName = dupWide(s.volume);
    return S_OK;
  }
  return kNotAVolume;
}

// The 2003 table: the version text here is never "Windows 5.1".
void* const* components2003Table() {
  // Filled once, thread-safely. Every slot not set below answers E_NOTIMPL, including slot 1, the
  // reference-adding slot. The four asynchronous methods all hand back the single finished
  // operation.
  static void* table[kLayout2003.tableSize];
  static std::once_flag once;
  std::call_once(once, [] {
    for (void*& e : table) e = reinterpret_cast<void*>(&notImplemented);
    const ComponentsLayout& l = kLayout2003;
    table[l.Release] = reinterpret_cast<void*>(&cRelease);
    table[l.InitializeForBackup] = reinterpret_cast<void*>(&cInitializeForBackup);
    table[l.SetBackupState] = reinterpret_cast<void*>(&cSetBackupState);
    table[l.GatherWriterMetadata] = reinterpret_cast<void*>(&cAsyncDone);
    table[l.PrepareForBackup] = reinterpret_cast<void*>(&cAsyncDone);
    table[l.GatherWriterStatus] = reinterpret_cast<void*>(&cAsyncDone);
    table[l.GetWriterStatusCount] = reinterpret_cast<void*>(&cWriterCount);
    table[l.FreeWriterStatus] = reinterpret_cast<void*>(&cOk);
    table[l.BackupComplete] = reinterpret_cast<void*>(&cAsyncDone);
    table[l.StartSnapshotSet] = reinterpret_cast<void*>(&cStartSet);
    table[l.AddToSnapshotSet] = reinterpret_cast<void*>(&cAddToSet);
    table[l.DoSnapshotSet] = reinterpret_cast<void*>(&cDoSnapshotSet);
    table[l.GetSnapshotProperties] = reinterpret_cast<void*>(&cGetProps);
    table[l.IsVolumeSupported] = reinterpret_cast<void*>(&cIsVolumeSupported);
  });
  return table;
}

HRESULT RIDOVER_COMCALL linuxCoInitialize(void*) { return S_OK; }
HRESULT RIDOVER_COMCALL linuxCoInitializeSecurity(void*, int32_t, void*, void*, uint32_t, uint32_t, void*, uint32_t,
                                                  void*) {
  return S_OK;
}
void RIDOVER_COMCALL linuxCoUninitialize() {}
// Each call creates a new object holding one reference and no snapshots; the caller releases it
// through the Release slot.
HRESULT RIDOVER_COMCALL linuxCreate(void** pComponents) {
  auto* c = new Components{components2003Table(), {}, 1, {}, false};
  *pComponents = c;
  return S_OK;
}
void RIDOVER_COMCALL linuxFreeProps(VSS_SNAPSHOT_PROP* props) {
  for (char16_t** s : {&props->M_pwszSnapshotDeviceObject, &props->M_pwszOriginalVolumeName,
                       &props->M_pwszOriginatingMachine, &props->M_pwszServiceMachine, &props->M_pwszExposedName,
                       &props->M_pwszExposedPath}) {
    // Members are nulled after deletion, so freeing the same properties twice does no harm.
    delete[] *s;
    *s = nullptr;
  }
}
void RIDOVER_COMCALL linuxSysFreeString(BSTR s) { FreeBSTR(s); }

}  // namespace

// Built once on first use. UnderWow64 stays null, which the seam reads as not running under WOW64.
const Provider& PlatformProvider() {
  static const Provider p = [] {
    Provider out;
    out.CoInitialize = &linuxCoInitialize;
    out.CoInitializeSecurity = &linuxCoInitializeSecurity;
    out.CoUninitialize = &linuxCoUninitialize;
    out.CreateVssBackupComponents = &linuxCreate;
    out.VssFreeSnapshotProperties = &linuxFreeProps;
    out.SysFreeString = &linuxSysFreeString;
    out.GetVersion = &fs::GetVersion;
    return out;
  }();
  return p;
}

}  // namespace ridover::vss
