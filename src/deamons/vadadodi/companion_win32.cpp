// The companion program's stop line, over a plain TCP connection (Winsock).
// First: windows.h defines macros named like constants of the headers
// this one reaches (the snapshot layer's).
#include "deamons/vadadodi/routes.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>


namespace ridover::vadadodi::routes {

void sendQuit(int port) {
  // Started once for the process and never cleaned up: other tasks use it.
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo("localhost", std::to_string(port).c_str(), &hints, &found) != 0) return;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) continue;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
      static constexpr char kQuit[] = "QUIT\n";
      (void)::send(s, kQuit, sizeof kQuit - 1, 0);
      // The line is all the companion gets; a server that outlives the
      // request (a test's) must not keep a socket per call.
      ::closesocket(s);
      break;
    }
    ::closesocket(s);
  }
  ::freeaddrinfo(found);
}

}  // namespace ridover::vadadodi::routes
