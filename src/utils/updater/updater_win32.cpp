// The update script through the command interpreter, as its own process
// with no console window, no input and its output discarded.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <optional>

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

std::vector<std::string> Command() { return {"cmd.exe", "/c", "update_win.bat"}; }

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
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi{};
  // No application name: the program (cmd.exe) is looked up on the search
  // path, in the working directory and environment the agent has.
  const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                        nullptr, &si, &pi);
  ::CloseHandle(in);
  ::CloseHandle(out);
  if (!started) return;
  ::CloseHandle(pi.hThread);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  ::CloseHandle(pi.hProcess);
}

}  // namespace ridover::updater
