/*
 * Windows versions of the stop request and the executable path lookup. SendStopRequest starts
 * Winsock once per process and opens a loopback TCP socket that child processes do not inherit. It
 * limits the connect to one second with select, sends a fixed HTTP POST to /service/stop in
 * blocking mode, then half-closes and closes without reading the reply. ExecutablePath asks the
 * loader for the module path in UTF-16 and converts it to UTF-8, falling back to argument zero.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>

#include "base/format.hpp"
#include "base/utf16.hpp"
#include "standalone/filesd/operation/entry.hpp"

namespace ridover::operation {

Error SendStopRequest(uint16_t port) {
  // Initialized once, by the first call, under the C++ rules for function statics; a failed start
  // is remembered and every later call fails at once with WSANOTINITIALISED.
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return NewError("socket: %v", SystemError(WSANOTINITIALISED));
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return NewError("socket: %v", SystemError(::WSAGetLastError()));
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // Non-blocking so connect returns at once and select below can limit the wait.
  u_long nonBlocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Error result;
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) {
      result = NewError("connect: %v", SystemError(::WSAGetLastError()));
    } else {
      // One second for the local connect; a refused one shows in the
      // exception set.
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      timeval tv{1, 0};
      int soerr = 0;
      int len = sizeof soerr;
      // Winsock ignores the first argument; a timeout returns 0, and the error then falls back to
      // WSAETIMEDOUT because soerr stays 0.
      const int r = ::select(0, nullptr, &writable, &failed, &tv);
      if (r != 1 || ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len) != 0 ||
          soerr != 0 || FD_ISSET(s, &failed))
        result = NewError("connect: %v", SystemError(soerr != 0 ? soerr : WSAETIMEDOUT));
    }
  }
  if (!result) {
    const std::string request = Format(
        "POST /service/stop HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
        "Content-Length: 2\r\nConnection: close\r\n\r\n{}",
        port);
    // Blocking again so send waits for buffer room instead of returning would-block partway
    // through the request.
    u_long blocking = 0;
    ::ioctlsocket(s, FIONBIO, &blocking);
    if (::send(s, request.data(), static_cast<int>(request.size()), 0) != static_cast<int>(request.size()))
      result = NewError("send: %v", SystemError(::WSAGetLastError()));
    ::shutdown(s, SD_SEND);
  }
  ::closesocket(s);
  return result;
}

std::string ExecutablePath(const std::string& argv0) {
  // The running image's own path; argument zero may be a bare name found
  // through the search path. Long enough for a long-path installation.
  std::wstring buf(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A count equal to the buffer size means the path was cut short, so argument zero is used
  // instead, as it is on a zero (failed) return.
  if (n == 0 || n >= buf.size()) return argv0;
  return UTF16ToUTF8(std::u16string_view(reinterpret_cast<const char16_t*>(buf.data()), n));
}

}  // namespace ridover::operation
