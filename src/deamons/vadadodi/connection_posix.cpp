/*
 * One accepted control connection on POSIX. The constructor makes the descriptor non-blocking,
 * turns off Nagle's rule and records both ends as numeric addresses. Read and Write try the
 * transfer first and, only on EAGAIN, call wait, which polls in short slices so that either the
 * deadline or the server's stop ends the wait. Linger reuses Read after shutting the sending side,
 * and the destructor closes the descriptor the object owns.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "deamons/vadadodi/connection.hpp"

namespace ridover::vadadodi::net {

namespace {

// For a family other than IPv4 or IPv6, port keeps its value and ip becomes empty, since text
// stays zeroed.
void endpoint(const sockaddr_storage& a, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  }
  ip = text;
}

// The longest a wait goes without asking whether the server stops. A manual
// clock moves in jumps, so its deadlines are looked at more often.
int sliceMs(Clock& clock) { return &clock == &RealClock() ? 50 : 5; }

}  // namespace

Connection::Connection(Handle handle, Clock& clock, std::function<bool()> cancelled)
    : handle_(handle), clock_(clock), cancelled_(std::move(cancelled)) {
  const int fd = static_cast<int>(handle_);
  const int flags = ::fcntl(fd, F_GETFL);
  // Without O_NONBLOCK, recv and send could block past the deadline and wait would never run.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // An answer leaves in two writes (head, then body); with Nagle's rule the
  // body would wait for the client's delayed acknowledgement, some 40 ms.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) endpoint(a, remoteIP_, remotePort_);
  a = {};
  // getpeername shrinks len to what it wrote (16 for IPv4), so getsockname must be offered the
  // full size again.
  len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) endpoint(a, localIP_, localPort_);
}

Connection::~Connection() {
  const int fd = static_cast<int>(handle_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

bool Connection::wait(bool forWrite, TimePoint deadline) {
  const int fd = static_cast<int>(handle_);
  for (;;) {
    // Asked before every slice, so a stop is seen within one slice (50 ms on the real clock).
    if (cancelled_ && cancelled_()) return false;
    int ms = sliceMs(clock_);
    if (deadline != TimePoint{}) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_.Now()).count();
      if (left <= 0) return false;
      // With 120 ms left on the real clock, poll waits 50, then 50, then 20 ms before the deadline
      // check returns false.
      ms = static_cast<int>(std::min<int64_t>(ms, left));
    }
    pollfd p{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    const int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the transfer reports the failure
  }
}

Result<size_t> Connection::Read(char* data, size_t n, TimePoint deadline) {
  const int fd = static_cast<int>(handle_);
  for (;;) {
    const ssize_t got = ::recv(fd, data, n, 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SystemError(errno));
    // wait gives no reason for false, so cancellation is asked again to tell a stop from a
    // timeout.
    if (!wait(false, deadline)) return Fail(cancelled_ && cancelled_() ? ErrorCancelled : ErrorTimeout);
  }
}

bool Connection::WaitReadable(TimePoint deadline) { return wait(false, deadline); }

bool Connection::WaitWritable(TimePoint deadline) { return wait(true, deadline); }

Error Connection::Write(std::string_view data, TimePoint deadline) {
  const int fd = static_cast<int>(handle_);
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      // send may take only part of the data; the rest goes on the next pass.
      data.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SystemError(errno);
    if (!wait(true, deadline)) return cancelled_ && cancelled_() ? ErrorCancelled : ErrorTimeout;
  }
  return {};
}

void Connection::Linger(size_t maxBytes, TimePoint deadline) {
  ::shutdown(static_cast<int>(handle_), SHUT_WR);
  char buf[4096];
  size_t dropped = 0;
  while (dropped < maxBytes) {
    auto n = Read(buf, sizeof buf, deadline);
    // Ends on error, timeout, stop or the client's end of stream. The limit is checked only
    // between reads, so up to one buffer more may be dropped: with maxBytes 5000, two full reads
    // drop 8192.
    if (!n || *n == 0) return;
    dropped += *n;
  }
}

void ListenerOptions(Handle handle) {
  int yes = 1;
  ::setsockopt(static_cast<int>(handle), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

int LastSocketError() { return errno; }
void ClearSocketError() { errno = 0; }

}  // namespace ridover::vadadodi::net
