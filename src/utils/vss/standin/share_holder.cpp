// Holds a file the way a mail client or a database holds its store: open for
// reading and writing with share mode 0, so that no other process may open
// it, and rewritten in place over and over. The end-to-end test of locked
// files (scripts/windows-locked-file.sh) runs it under Wine beside the agent.
//
//   share_holder.exe FILE GO STOP
//
// Opens FILE without sharing and prints "held". Once a file GO exists it
// rewrites FILE whole, with other bytes of the same length each round,
// printing "rewriting" after the first round, until a file STOP exists; it
// then closes FILE and prints "rewrites N". Every wait is bounded, so that a
// test that died never leaves the file held for long.
//
// Test support only: never part of the product.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr DWORD kBudgetMs = 10 * 60 * 1000;
// A pause between rounds, so that the holder does not take a whole processor
// from the agent it runs beside.
constexpr DWORD kRoundPauseMs = 20;

bool exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Round `round`'s bytes: a xorshift stream seeded by the round, so that no
// two rounds, and no round and the original content, agree.
void fill(std::vector<char>& buf, uint64_t round) {
  uint64_t x = 0x9E3779B97F4A7C15ull * (round + 1);
  for (char& c : buf) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
}

bool rewrite(HANDLE f, const std::vector<char>& buf) {
  DWORD written = 0;
  return ::SetFilePointer(f, 0, nullptr, FILE_BEGIN) == 0 &&
         ::WriteFile(f, buf.data(), static_cast<DWORD>(buf.size()), &written, nullptr) && written == buf.size() &&
         ::SetEndOfFile(f) && ::FlushFileBuffers(f);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 4) {
    say("usage: share_holder FILE GO STOP");
    return 2;
  }
  const std::wstring path = argv[1], go = argv[2], stop = argv[3];
  HANDLE f = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    say("error " + std::to_string(::GetLastError()));
    return 1;
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(f, &size) || size.QuadPart <= 0 || size.QuadPart > (256ll << 20)) {
    say("error: the file must hold 1 byte to 256 MiB");
    ::CloseHandle(f);
    return 1;
  }
  say("held");
  const ULONGLONG start = ::GetTickCount64();
  while (!exists(go) && !exists(stop) && ::GetTickCount64() - start < kBudgetMs) ::Sleep(kRoundPauseMs);
  std::vector<char> buf(static_cast<size_t>(size.QuadPart));
  uint64_t rounds = 0;
  while (exists(go) && !exists(stop) && ::GetTickCount64() - start < kBudgetMs) {
    fill(buf, rounds);
    if (!rewrite(f, buf)) {
      say("error " + std::to_string(::GetLastError()) + " after " + std::to_string(rounds) + " rewrites");
      ::CloseHandle(f);
      return 1;
    }
    if (++rounds == 1) say("rewriting");
    ::Sleep(kRoundPauseMs);
  }
  ::CloseHandle(f);
  say("rewrites " + std::to_string(rounds));
  return 0;
}
