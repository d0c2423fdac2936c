#pragma once
// The binary shapes the snapshot layer exchanges with the platform's Volume
// Shadow Copy service, and the provider seam through which it reaches it.
//
// Everything the layer knows about the platform goes through a `Provider`: a
// set of plain function pointers (the library exports: COM set-up, the creator
// of the backup-components object, the two release functions, the version
// text) and, behind the objects those return, interface tables called by slot
// number. A Windows build fills the provider from vssapi.dll, ole32 and
// OleAut32; this build has a Linux provider and tests a scriptable one. The
// layer above never changes between them.
#include <cstddef>
#include <cstdint>
#include <string>

namespace ridover::vss {

// On 32-bit Windows the interface methods and library exports use stdcall; the
// seam is declared with the same convention there and with the default here.
#if defined(_WIN32) && defined(__i386__)
#define RIDOVER_COMCALL __stdcall
#else
#define RIDOVER_COMCALL
#endif

// A 32-bit result code; the layer works with it unsigned so that the codes read
// as they are written (0x80042302).
using HRESULT = uint32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT RPC_E_TOO_LATE = 0x80010119;
inline constexpr HRESULT E_NOTIMPL = 0x80004001;

inline constexpr HRESULT VSS_S_ASYNC_PENDING = 0x00042309;
inline constexpr HRESULT VSS_S_ASYNC_FINISHED = 0x0004230A;
inline constexpr HRESULT VSS_S_ASYNC_CANCELLED = 0x0004230B;

inline constexpr uint32_t RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;
inline constexpr uint32_t RPC_C_IMP_LEVEL_IDENTIFY = 2;
inline constexpr uint32_t EOAC_NONE = 0;

inline constexpr int32_t VSS_BT_FULL = 1;
inline constexpr uint32_t VSS_WS_STABLE = 1;

// The timeout every caller passes: wait without limit (the poll loop still
// gives up after its own 20 seconds).
inline constexpr uint32_t kInfinite = 0xFFFFFFFF;

struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};

  friend bool operator==(const GUID&, const GUID&) = default;
};

inline constexpr GUID GUID_NULL{};

// A UTF-16 string the service allocated: the 32-bit byte count sits
// immediately before the first unit, and the units end with a NUL.
using BSTR = char16_t*;

struct VSS_SNAPSHOT_PROP {
  GUID M_SnapshotId;
  GUID M_SnapshotSetId;
  int32_t M_lSnapshotsCount = 0;
  char16_t* M_pwszSnapshotDeviceObject = nullptr;
  char16_t* M_pwszOriginalVolumeName = nullptr;
  char16_t* M_pwszOriginatingMachine = nullptr;
  char16_t* M_pwszServiceMachine = nullptr;
  char16_t* M_pwszExposedName = nullptr;
  char16_t* M_pwszExposedPath = nullptr;
  GUID M_ProviderId;
  uint32_t M_lSnapshotAttributes = 0;
  int64_t M_tsCreationTimestamp = 0;
  uint32_t M_eStatus = 0;
};

// The service writes these structures itself: their layout must be the one
// Windows gives them, 64-bit members aligned to 8 bytes on 32-bit x86 too.
// (32-bit Linux aligns those to 4; no service is called there.)
static_assert(sizeof(GUID) == 16);
#if defined(_WIN32) || UINTPTR_MAX > 0xFFFFFFFFu
static_assert(sizeof(void*) == 4 ? sizeof(VSS_SNAPSHOT_PROP) == 96 : sizeof(VSS_SNAPSHOT_PROP) == 128);
static_assert(offsetof(VSS_SNAPSHOT_PROP, M_tsCreationTimestamp) == (sizeof(void*) == 4 ? 80 : 112));
#endif

// A COM object as the layer sees it: a pointer whose first word points at its
// interface table.
struct ComObject {
  void* const* vtbl;
};

// The library exports the layer needs. A function that could not be found is
// null; calling through it fails with an error instead of proceeding.
struct Provider {
  HRESULT(RIDOVER_COMCALL* CoInitialize)(void* reserved) = nullptr;
  HRESULT(RIDOVER_COMCALL* CoInitializeSecurity)(void* securityDescriptor, int32_t authServiceCount,
                                                 void* authServices, void* reserved1, uint32_t authnLevel,
                                                 uint32_t impLevel, void* authList, uint32_t capabilities,
                                                 void* reserved3) = nullptr;
  void(RIDOVER_COMCALL* CoUninitialize)() = nullptr;
  // The creator exported as "?CreateVssBackupComponents@@YGJPAPAVIVssBackupComponents@@@Z".
  HRESULT(RIDOVER_COMCALL* CreateVssBackupComponents)(void** ppComponents) = nullptr;
  void(RIDOVER_COMCALL* VssFreeSnapshotProperties)(VSS_SNAPSHOT_PROP* props) = nullptr;
  void(RIDOVER_COMCALL* SysFreeString)(BSTR s) = nullptr;
  // The operating system's version text; "Windows 5.1" picks the XP tables.
  const std::string& (*GetVersion)() = nullptr;
  // Whether this is a 32-bit process on 64-bit Windows, where the service
  // refuses every requester like it; null: it is not.
  bool (*UnderWow64)() = nullptr;
};

// The provider in use. Set once at start (the platform's own by default);
// tests install a scripted one for their duration.
const Provider& CurrentProvider();
// Installs `p` (which must outlive its use); null restores the platform's.
void SetProvider(const Provider* p);
// The provider of this platform: the Linux one on this build.
const Provider& PlatformProvider();

// Interface-table slots of the asynchronous-operation object.
namespace async_slot {
inline constexpr int QueryInterface = 0, AddRef = 1, Release = 2, Cancel = 3, Wait = 4, QueryStatus = 5;
}  // namespace async_slot

// The slots of the backup-components methods the layer calls, in one of the
// two table layouts.
struct ComponentsLayout {
  const char* name;
  int Release;
  int InitializeForBackup;
  int SetBackupState;
  int GatherWriterMetadata;
  int PrepareForBackup;
  int GatherWriterStatus;
  int GetWriterStatusCount;
  int FreeWriterStatus;
  int GetWriterStatus;
  int BackupComplete;
  int StartSnapshotSet;
  int AddToSnapshotSet;
  int DoSnapshotSet;
  int GetSnapshotProperties;
  int IsVolumeSupported;
  int tableSize;  // number of slots in the whole table
};

inline constexpr ComponentsLayout kLayoutXP{"XP", 2, 5, 6, 8, 13, 15, 16, 17, 18, 26, 33, 34, 35, 40, 42, 47};
inline constexpr ComponentsLayout kLayout2003{"2003", 2, 5, 6, 9, 14, 16, 17, 18, 19, 27, 36, 37, 38, 42, 44, 51};

// Method signatures, object pointer first, as the tables hold them.
namespace sig {
using Release = HRESULT(RIDOVER_COMCALL*)(void* self);
using InitializeForBackup = HRESULT(RIDOVER_COMCALL*)(void* self, BSTR xml);
using SetBackupState = HRESULT(RIDOVER_COMCALL*)(void* self, bool selectComponents, bool bootableSystemState,
                                                 int32_t backupType, bool partialFileSupport);
using ProducesAsync = HRESULT(RIDOVER_COMCALL*)(void* self, void** ppAsync);
using GetWriterStatusCount = HRESULT(RIDOVER_COMCALL*)(void* self, uint32_t* count);
using FreeWriterStatus = HRESULT(RIDOVER_COMCALL*)(void* self);
using GetWriterStatus = HRESULT(RIDOVER_COMCALL*)(void* self, uint32_t index, GUID* instance, GUID* writerClass,
                                                  BSTR* name, uint32_t* state, uint32_t* failure);
using StartSnapshotSet = HRESULT(RIDOVER_COMCALL*)(void* self, GUID* setId);
using AddToSnapshotSet = HRESULT(RIDOVER_COMCALL*)(void* self, const char16_t* volume, GUID provider,
                                                   GUID* snapshotId);
using GetSnapshotProperties = HRESULT(RIDOVER_COMCALL*)(void* self, GUID snapshotId, VSS_SNAPSHOT_PROP* props);
using IsVolumeSupported = HRESULT(RIDOVER_COMCALL*)(void* self, GUID provider, const char16_t* volume,
                                                    int32_t* supported);
using AsyncWaitXP = HRESULT(RIDOVER_COMCALL*)(void* self);
using AsyncWait2003 = HRESULT(RIDOVER_COMCALL*)(void* self, uint32_t milliseconds);
using AsyncQueryStatus = HRESULT(RIDOVER_COMCALL*)(void* self, HRESULT* status, int32_t* reserved);
}  // namespace sig

// The function in slot `slot` of `object`'s table, as type F.
template <class F>
F Slot(void* object, int slot) {
  return reinterpret_cast<F>(static_cast<ComObject*>(object)->vtbl[slot]);
}

}  // namespace ridover::vss
