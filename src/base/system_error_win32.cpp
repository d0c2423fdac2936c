// System errors on Windows: the codes GetLastError and Winsock report. Each
// code is one error value for the life of the process, with the system's own
// text, so callers compare errors by identity through any number of wraps.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "base/error.hpp"
#include "base/format.hpp"
#include "base/utf16.hpp"

namespace ridover {
namespace {

// Bit 29 marks a code defined by an application: the file layer carries a C
// runtime errno there when no Windows code means the same.
constexpr DWORD kApplicationCode = 1u << 29;

std::string systemText(DWORD code) {
  if ((code & kApplicationCode) && (code & ~kApplicationCode) < 256) {
    return std::strerror(static_cast<int>(code & ~kApplicationCode));
  }
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    text = UTF16ToUTF8(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
  }
  if (buf != nullptr) ::LocalFree(buf);
  // The system's texts end with a line break (and sometimes a space).
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = Format("Windows error %d", static_cast<uint32_t>(code));
  return text;
}

}  // namespace

Error SystemError(int code) {
  if (code == 0) return Error();
  // Never destroyed: tasks may still fail while the process ends.
  static auto* const mu = new std::mutex;
  static auto* const table = new std::map<int, Error>();
  std::lock_guard lock(*mu);
  auto it = table->find(code);
  if (it == table->end()) it = table->emplace(code, Error::New(systemText(static_cast<DWORD>(code)))).first;
  return it->second;
}

}  // namespace ridover
