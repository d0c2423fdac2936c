#pragma once
// A scriptable snapshot provider for tests: both table layouts, any result
// code per method and call, asynchronous statuses over successive polls,
// writers with their states, and the device path of the snapshot. Every call
// that reaches it is recorded by name, so a test sees which slot the layer
// called and in what order. Test support only: never linked into the product.
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utils/vss/com.hpp"

namespace ridover::vss {

class ScriptedProvider {
 public:
  struct Writer {
    GUID instance;
    GUID writerClass;
    std::u16string name;
    uint32_t state = VSS_WS_STABLE;
    uint32_t failure = 0;
  };

  // Installs itself as the current provider until destroyed. The tables it
  // hands out follow `version`: XP for "Windows 5.1", 2003 otherwise.
  explicit ScriptedProvider(std::string version = "Windows 6.1");
  ~ScriptedProvider();
  ScriptedProvider(const ScriptedProvider&) = delete;
  ScriptedProvider& operator=(const ScriptedProvider&) = delete;

  // Results, one per call in order, for a method or library function by name
  // ("DoSnapshotSet", "CoInitialize", "Release", ...); once used up, S_OK.
  void Script(const std::string& method, std::vector<HRESULT> results);
  // The statuses successive polls of the operations a method starts report;
  // the last one repeats. Unscripted: finished at once.
  void AsyncStatuses(const std::string& method, std::vector<HRESULT> statuses);

  std::string version;
  bool wow64 = false;                // what the process is asked: a 32-bit one on 64-bit Windows
  HRESULT waitResult = S_OK;         // what every Wait returns
  HRESULT queryStatusResult = S_OK;  // what every QueryStatus returns
  int32_t volumeSupported = 1;
  std::vector<Writer> writers;
  std::u16string devicePath = u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy5";
  GUID snapshotId{0x5A5A0001, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};

  // Every call, in order: the method name, with its arguments where they
  // matter ("AddToSnapshotSet(C:\)", "Wait(4294967295)", "Wait()").
  std::vector<std::string> calls;
  // Calls of `name` (an exact entry of `calls`).
  int Count(const std::string& name) const;
  // Strings handed out and not yet released (writer names, property strings).
  int Outstanding() const { return static_cast<int>(devices_.size() + names_.size()); }

  // Internal to the fake objects.
  struct Object;
  struct Async;
  HRESULT next(const std::string& method);
  HRESULT startAsync(const std::string& method, void** async);
  HRESULT status(Async& a);
  void* newObject();
  char16_t* newDevice();
  BSTR newName(std::u16string_view name);
  void freeDevice(char16_t* s);
  void freeName(BSTR s);

 private:
  Provider provider_;
  std::map<std::string, std::deque<HRESULT>> results_;
  std::map<std::string, std::vector<HRESULT>> statuses_;
  std::vector<std::unique_ptr<Object>> objects_;
  std::vector<std::unique_ptr<Async>> asyncs_;
  // Handed out and not yet released; whatever a test drops is freed at the end.
  std::set<char16_t*> devices_;
  std::set<BSTR> names_;
};

}  // namespace ridover::vss
