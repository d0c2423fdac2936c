// The update script through the command interpreter, as its own process
// with no console window, no input and its output discarded.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "base/utf16.hpp"
#include "utils/updater/updater.hpp"

namespace ridover::updater {
namespace {

std::optional<std::wstring> wide(const std::string& s) {
  if (s.find('\0') != std::string::npos) return std::nullopt;
  auto units = UTF8ToUTF16(s);
  if (!units) return std::nullopt;
  return std::wstring(reinterpret_cast<const wchar_t*>(units->data()), units->size());
}

// One argument as the C runtime's command-line parser reads it back:
// quoted when it holds a space, a tab or a quote (or is empty), inner quotes
// escaped, and backslashes doubled only where they come before a quote.
std::wstring quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

// The null device, inheritable, for the child's standard handles.
HANDLE openNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

std::vector<std::string> Command() {
  // The interpreter from the system folder and the script by a path: a bare
  // name would be looked up on the search path, where a folder any user can
  // write may come first. ".\\" keeps the script in the working folder (the
  // executable's) without quoting, which cmd.exe reads by rules of its own.
  std::wstring system(MAX_PATH, L'\0');
  const UINT n = ::GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
  if (n == 0 || n >= system.size()) return {};
  system.resize(n);
  const std::string cmd =
      UTF16ToUTF8(std::u16string_view(reinterpret_cast<const char16_t*>(system.data()), system.size())) +
      "\\cmd.exe";
  return {cmd, "/c", ".\\update_win.bat"};
}

void RunUpdater() { RunCommand(Command()); }

void RunCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return;
  std::wstring line;
  for (const std::string& a : argv) {
    const auto w = wide(a);
    if (!w) return;  // an argument that cannot be passed: nothing is started
    if (!line.empty()) line.push_back(L' ');
    line += quote(*w);
  }
  HANDLE in = openNul(GENERIC_READ);
  HANDLE out = openNul(GENERIC_WRITE);
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) {
    if (in != INVALID_HANDLE_VALUE) ::CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
    return;
  }
  const auto program = wide(argv[0]);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = out;
  // The child inherits its two standard handles and nothing else: every
  // other inheritable handle of the agent (sockets, state files, a handle
  // another task made for its own child) stays with the agent.
  HANDLE inherited[2] = {in, out};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attributes(size);
  si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  BOOL started = FALSE;
  PROCESS_INFORMATION pi{};
  if (::InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size)) {
    if (::UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                    sizeof inherited, nullptr, nullptr)) {
      // The program by its path, never looked up on the search path; the
      // working directory and environment are the agent's.
      started = ::CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, TRUE,
                                 CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                 &si.StartupInfo, &pi);
    }
    ::DeleteProcThreadAttributeList(si.lpAttributeList);
  }
  ::CloseHandle(in);
  ::CloseHandle(out);
  if (!started) return;
  ::CloseHandle(pi.hThread);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  ::CloseHandle(pi.hProcess);
}

}  // namespace ridover::updater
