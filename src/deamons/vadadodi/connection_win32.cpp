// One accepted control connection over Winsock 2: non-blocking transfers,
// waits in select slices so that the server's stop is seen, and the two ends'
// addresses as numeric texts (getnameinfo: Windows XP has no inet_ntop).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdlib>

#include "deamons/vadadodi/connection.hpp"

namespace ridover::vadadodi::net {

namespace {

SOCKET sock(Handle h) { return static_cast<SOCKET>(h); }

void endpoint(const sockaddr_storage& a, int len, std::string& ip, int& port) {
  char host[NI_MAXHOST] = {};
  char serv[NI_MAXSERV] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return;
  ip = host;
  port = std::atoi(serv);
}

// The longest a wait goes without asking whether the server stops. A manual
// clock moves in jumps, so its deadlines are looked at more often.
int sliceMs(Clock& clock) { return &clock == &RealClock() ? 50 : 5; }

bool wouldBlock(int e) { return e == WSAEWOULDBLOCK || e == WSAEINTR || e == WSAEINPROGRESS; }

}  // namespace

Connection::Connection(Handle handle, Clock& clock, std::function<bool()> cancelled)
    : handle_(handle), clock_(clock), cancelled_(std::move(cancelled)) {
  const SOCKET s = sock(handle_);
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
  // The update script the agent starts must not inherit the connection.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // An answer leaves in two writes (head, then body); with Nagle's rule the
  // body would wait for the client's delayed acknowledgement.
  const BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_storage a{};
  int len = sizeof a;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) endpoint(a, len, remoteIP_, remotePort_);
  a = {};
  len = sizeof a;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) endpoint(a, len, localIP_, localPort_);
}

Connection::~Connection() {
  const SOCKET s = sock(handle_);
  ::shutdown(s, SD_BOTH);
  ::closesocket(s);
}

bool Connection::wait(bool forWrite, TimePoint deadline) {
  const SOCKET s = sock(handle_);
  for (;;) {
    if (cancelled_ && cancelled_()) return false;
    int ms = sliceMs(clock_);
    if (deadline != TimePoint{}) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_.Now()).count();
      if (left <= 0) return false;
      ms = static_cast<int>(std::min<int64_t>(ms, left));
    }
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    const int r = ::select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr, &failed, &tv);
    if (r != 0) return true;  // ready, or failed: the transfer reports the failure
  }
}

Result<size_t> Connection::Read(char* data, size_t n, TimePoint deadline) {
  const SOCKET s = sock(handle_);
  const int want = static_cast<int>(std::min<size_t>(n, 1 << 30));
  for (;;) {
    const int got = ::recv(s, data, want, 0);
    if (got >= 0) return static_cast<size_t>(got);
    const int e = ::WSAGetLastError();
    if (!wouldBlock(e)) return Fail(SystemError(e));
    if (!wait(false, deadline)) return Fail(cancelled_ && cancelled_() ? ErrorCancelled : ErrorTimeout);
  }
}

bool Connection::WaitReadable(TimePoint deadline) { return wait(false, deadline); }

bool Connection::WaitWritable(TimePoint deadline) { return wait(true, deadline); }

Error Connection::Write(std::string_view data, TimePoint deadline) {
  const SOCKET s = sock(handle_);
  while (!data.empty()) {
    const int want = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
    const int sent = ::send(s, data.data(), want, 0);
    if (sent >= 0) {
      data.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    const int e = ::WSAGetLastError();
    if (!wouldBlock(e)) return SystemError(e);
    if (!wait(true, deadline)) return cancelled_ && cancelled_() ? ErrorCancelled : ErrorTimeout;
  }
  return {};
}

void Connection::Linger(size_t maxBytes, TimePoint deadline) {
  ::shutdown(sock(handle_), SD_SEND);
  char buf[4096];
  size_t dropped = 0;
  while (dropped < maxBytes) {
    auto n = Read(buf, sizeof buf, deadline);
    if (!n || *n == 0) return;
    dropped += *n;
  }
}

void ListenerOptions(Handle handle) {
  // Windows lets a second program bind the same address with SO_REUSEADDR
  // and take over connections; the exclusive use forbids that, and still
  // lets the agent bind again at once after a restart.
  const BOOL yes = TRUE;
  ::setsockopt(sock(handle), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

int LastSocketError() { return ::WSAGetLastError(); }
void ClearSocketError() { ::WSASetLastError(0); }

}  // namespace ridover::vadadodi::net
