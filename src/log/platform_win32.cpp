// The logger's platform calls on Windows. File names reach the API as UTF-16.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <io.h>

#include <cstdint>
#include <ctime>

#include "base/format.hpp"
#include "base/memory.hpp"
#include "base/private_access.hpp"
#include "base/utf16.hpp"
#include "log/platform.hpp"

namespace ridover::log::platform {
namespace {

std::optional<std::wstring> wide(const std::string& name) {
  if (name.find('\0') != std::string::npos) return std::nullopt;
  auto units = UTF8ToUTF16(name);
  if (!units) return std::nullopt;
  return std::wstring(reinterpret_cast<const wchar_t*>(units->data()), units->size());
}

class HandleOutput final : public Output {
 public:
  HandleOutput(HANDLE h, bool owned) : h_(h), owned_(owned) {}
  ~HandleOutput() override {
    if (owned_) ::CloseHandle(h_);
  }
  void Write(std::string_view text) override {
    if (h_ == nullptr || h_ == INVALID_HANDLE_VALUE) return;
    while (!text.empty()) {
      DWORD wrote = 0;
      const DWORD want = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 30));
      if (!::WriteFile(h_, text.data(), want, &wrote, nullptr) || wrote == 0) return;
      text.remove_prefix(wrote);
    }
  }
  void Sync() override {
    if (owned_) ::FlushFileBuffers(h_);
  }

 private:
  HANDLE h_;
  bool owned_;
};

}  // namespace

std::unique_ptr<Output> StandardOutput() {
  return std::make_unique<HandleOutput>(::GetStdHandle(STD_OUTPUT_HANDLE), false);
}

std::unique_ptr<Output> DescriptorOutput(int fd) {
  return std::make_unique<HandleOutput>(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), false);
}

Result<std::unique_ptr<Output>> OpenAppend(const std::string& filename) {
  const auto w = wide(filename);
  if (!w) return Fail(NewError("open %s: %v", filename, SystemError(ERROR_INVALID_NAME)));
  // The log names every file the agent touches: a new one is readable by the
  // system, the administrators and the agent's account only, whatever the
  // installation folder passes on.
  Result<SecurityDescriptor> sd = PrivateSecurityDescriptor(false);
  if (!sd) return Fail(NewError("open %s: %v", filename, sd.error()));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
  // Appending only: every write lands at the end, whoever else writes the file.
  // Others may read it and rotate it away (delete) while it is open.
  HANDLE h = ::CreateFileW(w->c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_DELETE, &sa,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Fail(NewError("open %s: %v", filename, SystemError(static_cast<int>(::GetLastError()))));
  }
  // A log an older version made kept what the folder passed on: it gets the
  // same list now. The log goes on whether or not that can be done.
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    HANDLE dac = ::CreateFileW(w->c_str(), WRITE_DAC | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (dac != INVALID_HANDLE_VALUE) {
      (void)MakePrivate(dac, false);
      ::CloseHandle(dac);
    }
  }
  return std::make_unique<HandleOutput>(h, true);
}

std::optional<int64_t> FileSize(const std::string& filename) {
  const auto w = wide(filename);
  if (!w) return std::nullopt;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(w->c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

void RemoveFile(const std::string& filename) {
  if (const auto w = wide(filename)) ::DeleteFileW(w->c_str());
}

std::tm LocalCalendarTime(std::time_t t) {
  std::tm tm{};
  // 64-bit whatever the build's time_t, so dates after 2038 stay right.
  const __time64_t t64 = static_cast<__time64_t>(t);
  ::_localtime64_s(&tm, &t64);
  return tm;
}

std::string CurrentBacktrace() {
  void* frames[64];
  const USHORT n = ::RtlCaptureStackBackTrace(0, 64, frames, nullptr);
  std::string text;
  for (USHORT i = 0; i < n; ++i) {
    HMODULE module = nullptr;
    wchar_t path[MAX_PATH] = {};
    std::string where = "?";
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             static_cast<LPCWSTR>(frames[i]), &module) &&
        ::GetModuleFileNameW(module, path, MAX_PATH) > 0) {
      std::u16string_view p(reinterpret_cast<const char16_t*>(path));
      const size_t slash = p.find_last_of(u"\\/");
      where = UTF16ToUTF8(slash == std::u16string_view::npos ? p : p.substr(slash + 1));
      where += Format("+0x%.X", static_cast<uint64_t>(reinterpret_cast<uintptr_t>(frames[i]) -
                                                       reinterpret_cast<uintptr_t>(module)));
    }
    text += Format("#%d 0x%.X %s\n", i, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(frames[i])), where);
  }
  return text;
}

std::string HeapProfile() {
  const HeapCensus c = CountHeaps();
  return Format("heap: %d used blocks, %d bytes; %d free blocks, %d bytes; walk %s\n", c.usedBlocks, c.usedBytes,
                c.freeBlocks, c.freeBytes, c.complete ? "complete" : "incomplete");
}

std::string MachineName() {
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_INTEL: return "x86";
    case PROCESSOR_ARCHITECTURE_AMD64: return "x86_64";
    case PROCESSOR_ARCHITECTURE_ARM64: return "arm64";
    default: return "unknown";
  }
}

}  // namespace ridover::log::platform
