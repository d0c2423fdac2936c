// TCP over Winsock 2: the stream, the dialler and the listener, with the same
// connect budget, deadlines and error texts' shape as the POSIX side. Only
// calls that Windows XP has are used (select rather than WSAPoll, getnameinfo
// rather than inet_ntop).
//
// Socket handles are kernel handles, which Windows keeps within 32 bits (so
// that 32- and 64-bit processes can share them): they fit the int the stream
// holds.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.hpp"
#include "protocol/socket_waits.hpp"
#include "protocol/stream.hpp"
#include "protocol/tcp.hpp"

namespace ridover::protocol {

namespace detail {
namespace {

// Winsock is started once for the process and never cleaned up: tasks may
// still use sockets while the process ends.
bool winsockStarted() {
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

SOCKET sock(int fd) { return static_cast<SOCKET>(static_cast<unsigned int>(fd)); }
int fdOf(SOCKET s) { return static_cast<int>(static_cast<unsigned int>(s)); }

int lastSocketError() { return ::WSAGetLastError(); }

std::string SockAddrText(const sockaddr_storage& ss, int len) {
  char host[NI_MAXHOST] = {};
  char serv[NI_MAXSERV] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "";
  if (ss.ss_family == AF_INET6) return Format("[%s]:%s", host, serv);
  if (ss.ss_family == AF_INET) return Format("%s:%s", host, serv);
  return "";
}

std::string LocalText(int fd) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(sock(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockAddrText(ss, len);
}

std::string PeerText(int fd) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getpeername(sock(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockAddrText(ss, len);
}

bool SetNonBlocking(SOCKET s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

// Sockets are inheritable by default; the processes the agent starts (the
// update script) must not keep its connections open.
void NotInherited(SOCKET s) { ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

void SetNoDelay(SOCKET s) {
  const BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

int64_t ToRep(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// How long one wait may last before the deadline is looked at again. On any
// clock but the real one time moves by hand, so the wait is cut into slices
// of a few milliseconds for a deadline passed by a test to be seen.
// Each slice follows a look at the deadline, counted for the tests that move
// the clock (SocketWaitLooks).
std::atomic<uint64_t> socketWaitLooks{0};

int WaitMs(Clock& clock, int64_t leftNs) {
  int ms = leftNs < 0 ? -1 : static_cast<int>(std::min<int64_t>((leftNs + 999'999) / 1'000'000, 1'000'000));
  if (&clock != &RealClock()) {
    socketWaitLooks.fetch_add(1);
    ms = ms < 0 ? 5 : std::min(ms, 5);
  }
  return ms;
}

// select on one socket: > 0 ready, 0 timed out, < 0 failed (the code in
// WSAGetLastError). A connecting socket also counts as ready when its
// connect failed, which Windows reports in the exception set.
int selectOne(SOCKET s, Want want, int timeoutMs, bool connecting = false) {
  fd_set ready, failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(s, &ready);
  if (connecting) FD_SET(s, &failed);
  timeval tv{};
  timeval* ptv = nullptr;
  if (timeoutMs >= 0) {
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    ptv = &tv;
  }
  return ::select(0, want == Want::Read ? &ready : nullptr, want == Want::Write ? &ready : nullptr,
                  connecting ? &failed : nullptr, ptv);
}

}  // namespace

std::string ErrnoText(int code) { return SystemError(code).Message(); }

bool IsIPLiteral(const std::string& host) {
  // Only the bare forms: some resolvers also take "[::1]", which is a
  // "host:port" spelling, not an address.
  if (!winsockStarted() || host.empty() || host.find_first_of("[]") != std::string::npos) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return false;
  ::freeaddrinfo(list);
  return true;
}

// ---- stream -------------------------------------------------------------------

TCPStream::TCPStream(int fd, Clock& clock) : fd_(fd), clock_(clock), local_(LocalText(fd)), remote_(PeerText(fd)) {}

TCPStream::~TCPStream() {
  if (fd_ >= 0) ::closesocket(sock(fd_));
}

RawIO TCPStream::RawRecv(char* data, size_t len) {
  RawIO io;
  const int want = static_cast<int>(std::min<size_t>(len, 1 << 30));
  const int n = ::recv(sock(fd_), data, want, 0);
  if (n > 0) {
    io.n = static_cast<size_t>(n);
  } else if (n == 0) {
    io.eof = true;
  } else if (const int e = lastSocketError(); e == WSAEWOULDBLOCK || e == WSAEINTR) {
    io.again = true;
  } else {
    io.error = e;
  }
  lastError_.store(io.error);
  return io;
}

RawIO TCPStream::RawSend(const char* data, size_t len) {
  RawIO io;
  const int want = static_cast<int>(std::min<size_t>(len, 1 << 30));
  const int n = ::send(sock(fd_), data, want, 0);
  if (n >= 0) {
    io.n = static_cast<size_t>(n);
    io.again = n == 0;
  } else if (const int e = lastSocketError(); e == WSAEWOULDBLOCK || e == WSAEINTR) {
    io.again = true;
  } else {
    io.error = e;
  }
  lastError_.store(io.error);
  return io;
}

Result<size_t> TCPStream::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  for (;;) {
    if (closed_.load()) return Fail(Op("read", ErrorClosed.Message()));
    const RawIO io = RawRecv(buf.data(), buf.size());
    if (io.n > 0) return io.n;
    if (io.eof) return closed_.load() ? Fail(Op("read", ErrorClosed.Message())) : Fail(ErrorEOF);
    if (io.error != 0) {
      // A read after our own shutdown fails on Windows rather than ending.
      if (closed_.load()) return Fail(Op("read", ErrorClosed.Message()));
      return Fail(Op("read", ErrnoText(io.error)));
    }
    if (Error err = Wait(Want::Read, readDeadline_, "read")) return Fail(err);
  }
}

Result<size_t> TCPStream::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    if (closed_.load()) return Fail(Op("write", ErrorClosed.Message()));
    const RawIO io = RawSend(data.data() + done, data.size() - done);
    done += io.n;
    if (io.error != 0) {
      if (closed_.load()) return Fail(Op("write", ErrorClosed.Message()));
      return Fail(Op("write", ErrnoText(io.error)));
    }
    if (io.again)
      if (Error err = Wait(Want::Write, writeDeadline_, "write")) return Fail(err);
  }
  return done;
}

Error TCPStream::Close() {
  // The handle stays open until destruction so that a task still waiting on
  // it never sees a reused one; shutdown wakes that task.
  if (!closed_.exchange(true)) ::shutdown(sock(fd_), SD_BOTH);
  return {};
}

Error TCPStream::SetDeadline(TimePoint t) {
  const int64_t d = DeadlineFrom(t);
  readDeadline_.store(d);
  writeDeadline_.store(d);
  return {};
}

Error TCPStream::SetReadDeadline(TimePoint t) {
  readDeadline_.store(DeadlineFrom(t));
  return {};
}

Error TCPStream::SetWriteDeadline(TimePoint t) {
  writeDeadline_.store(DeadlineFrom(t));
  return {};
}

Error TCPStream::Wait(Want want, const DeadlineRep& deadline, const char* op) {
  for (;;) {
    if (closed_.load()) return Op(op, ErrorClosed.Message());
    int64_t left = -1;
    if (const int64_t d = deadline.load(); d != 0) {
      left = d - ToRep(clock_.Monotonic());
      if (left <= 0) return Op(op, ErrorTimeout.Message());
    }
    // Slices of at most a second: a Close from another task is seen even if
    // the system does not wake the select for the shutdown.
    int ms = WaitMs(clock_, left);
    if (ms < 0 || ms > 1000) ms = 1000;
    const int r = selectOne(sock(fd_), want, ms);
    if (r > 0) return {};
    if (r < 0 && lastSocketError() != WSAEINTR) return Op(op, ErrnoText(lastSocketError()));
  }
}

Error TCPStream::Op(const char* op, const std::string& what) const {
  return NewError("%s tcp %s->%s: %s", op, local_, remote_, what);
}

// Callers give deadlines in wall time; they are kept on the monotonic
// reading, so that setting the wall clock afterwards moves neither.
int64_t TCPStream::DeadlineFrom(TimePoint t) const {
  if (t == TimePoint{}) return 0;
  const int64_t d = ToRep(clock_.Monotonic() + (t - clock_.Now()));
  return d == 0 ? 1 : d;
}

// ---- dialling -------------------------------------------------------------------

namespace {

Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  if (!winsockStarted()) return Fail(SystemError(WSANOTINITIALISED));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // The resolver's codes are Winsock error codes here.
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0) return Fail(SystemError(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, &::freeaddrinfo);
  std::vector<std::string> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen), text, sizeof text, nullptr, 0,
                      NI_NUMERICHOST) != 0)
      continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  return out;
}

int SystemPollConnect(int fd, int timeoutMs) { return selectOne(sock(fd), Want::Write, timeoutMs, true); }

// The resolver's answer, handed from its helper thread to the dialler.
struct PendingResolution {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::vector<std::string>>> result;
};

// getaddrinfo cannot be interrupted, so it runs on a helper thread of its
// own and the dialler waits for it only as long as its budget lasts; a late
// answer is dropped with the helper.
Result<std::vector<std::string>> ResolveBy(const std::string& host, int64_t deadline, Clock& clock,
                                           const DialHooks& hooks) {
  auto pending = std::make_shared<PendingResolution>();
  try {
    std::thread([pending, resolve = hooks.resolve, host] {
      auto r = resolve(host);
      std::lock_guard lock(pending->mu);
      pending->result = std::move(r);
      pending->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(Error::New(e.what()));
  }
  std::unique_lock lock(pending->mu);
  while (!pending->result) {
    const int64_t left = deadline - ToRep(clock.Monotonic());
    if (left <= 0) return Fail(ErrorTimeout);
    pending->cv.wait_for(lock, std::chrono::milliseconds(WaitMs(clock, left)));
  }
  return std::move(*pending->result);
}

// Connects one socket to `address`:`port`; the handle, or the failure's text
// (timeouts as ErrorTimeout's).
Result<int> ConnectOne(const std::string& address, const std::string& port, int64_t deadline, Clock& clock,
                       const DialHooks& hooks) {
  if (!winsockStarted()) return Fail(SystemError(WSANOTINITIALISED));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(address.c_str(), port.c_str(), &hints, &list); rc != 0) return Fail(SystemError(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, &::freeaddrinfo);
  const SOCKET s = ::socket(list->ai_family, list->ai_socktype, list->ai_protocol);
  if (s == INVALID_SOCKET) return Fail(SystemError(lastSocketError()));
  NotInherited(s);
  auto failed = [s](const Error& err) {
    ::closesocket(s);
    return Fail(err);
  };
  if (!SetNonBlocking(s)) return failed(SystemError(lastSocketError()));
  if (::connect(s, list->ai_addr, static_cast<int>(list->ai_addrlen)) != 0) {
    if (lastSocketError() != WSAEWOULDBLOCK) return failed(SystemError(lastSocketError()));
    for (;;) {
      const int64_t left = deadline - ToRep(clock.Monotonic());
      if (left <= 0) return failed(ErrorTimeout);
      const int pr = hooks.pollConnect(fdOf(s), WaitMs(clock, left));
      if (pr < 0) {
        if (lastSocketError() == WSAEINTR) continue;
        // The socket's state is unknown: the connect has not been seen to
        // complete, so it failed.
        return failed(SystemError(lastSocketError()));
      }
      if (pr == 0) continue;  // look at the deadline again
      int soErr = 0;
      int len = sizeof soErr;
      if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len) != 0)
        return failed(SystemError(lastSocketError()));
      if (soErr != 0) return failed(SystemError(soErr));
      break;
    }
  }
  SetNoDelay(s);
  return fdOf(s);
}

}  // namespace

DialHooks SystemDialHooks() { return DialHooks{&SystemResolve, &SystemPollConnect}; }

Result<std::unique_ptr<Stream>> DialTCPWith(const std::string& host, const std::string& port, Duration timeout,
                                            Clock& clock, const DialHooks& hooks) {
  const std::string addr = host + ":" + port;
  // The budget starts before the name is looked up: resolution counts.
  const int64_t deadline = ToRep(clock.Monotonic() + timeout);
  const std::string name = StripBrackets(host);
  std::vector<std::string> addresses;
  if (IsIPLiteral(name)) {
    addresses.push_back(name);
  } else {
    auto resolved = ResolveBy(name, deadline, clock, hooks);
    if (!resolved) return Fail(NewError("dial tcp %s: %v", addr, resolved.error()));
    addresses = std::move(*resolved);
  }
  Error last = NewError("dial tcp %s: no address", addr);
  for (const std::string& a : addresses) {
    if (deadline - ToRep(clock.Monotonic()) <= 0) return Fail(NewError("dial tcp %s: %v", addr, ErrorTimeout));
    auto fd = ConnectOne(a, port, deadline, clock, hooks);
    if (fd) return std::unique_ptr<Stream>(std::make_unique<TCPStream>(*fd, clock));
    last = NewError("dial tcp %s: %v", addr, fd.error());
  }
  return Fail(last);
}

}  // namespace detail

uint64_t SocketWaitLooks() { return detail::socketWaitLooks.load(); }
void NoteSocketWaitLook() { detail::socketWaitLooks.fetch_add(1); }

Result<std::unique_ptr<Stream>> DialTCP(const std::string& host, const std::string& port, Duration timeout,
                                        Clock& clock) {
  static const detail::DialHooks hooks = detail::SystemDialHooks();
  return detail::DialTCPWith(host, port, timeout, clock, hooks);
}

// ---- listening ------------------------------------------------------------------
//
// Accept waits on the listening socket and on a loopback datagram socket of
// its own; Close sends one datagram to it, which wakes the wait.

Listener::~Listener() {
  if (fd_ >= 0) ::closesocket(detail::sock(fd_));
  if (wakeRead_ >= 0) ::closesocket(detail::sock(wakeRead_));
  if (wakeWrite_ >= 0) ::closesocket(detail::sock(wakeWrite_));
}

Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& host, const std::string& port) {
  if (!detail::winsockStarted()) return Fail(NewError("listen tcp %s:%s: %v", host, port, SystemError(WSANOTINITIALISED)));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list); rc != 0)
    return Fail(NewError("listen tcp %s:%s: %s", host, port, detail::ErrnoText(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, &::freeaddrinfo);
  auto l = std::make_unique<Listener>();
  int lastErr = 0;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    const SOCKET s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
      lastErr = detail::lastSocketError();
      continue;
    }
    detail::NotInherited(s);
    // The port is this process's alone: no other socket may bind it while it
    // listens, not even one that asks to share addresses.
    const BOOL one = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    if (::bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0 && ::listen(s, 128) == 0) {
      l->fd_ = detail::fdOf(s);
      break;
    }
    lastErr = detail::lastSocketError();
    ::closesocket(s);
  }
  if (l->fd_ < 0) return Fail(NewError("listen tcp %s:%s: %s", host, port, detail::ErrnoText(lastErr)));

  // The wake-up pair: a datagram socket on a loopback port of its own and one
  // connected to it.
  const SOCKET r = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  const SOCKET w = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (r != INVALID_SOCKET) {
    detail::NotInherited(r);
    l->wakeRead_ = detail::fdOf(r);
  }
  if (w != INVALID_SOCKET) {
    detail::NotInherited(w);
    l->wakeWrite_ = detail::fdOf(w);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (r == INVALID_SOCKET || w == INVALID_SOCKET || ::bind(r, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(r, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(w, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    return Fail(NewError("listen: %s", detail::ErrnoText(detail::lastSocketError())));
  }
  return l;
}

Result<std::unique_ptr<Stream>> Listener::Accept(Clock& clock) {
  const SOCKET ls = detail::sock(fd_);
  const SOCKET wake = detail::sock(wakeRead_);
  for (;;) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(ls, &ready);
    FD_SET(wake, &ready);
    const int r = ::select(0, &ready, nullptr, nullptr, nullptr);
    if (r < 0 && detail::lastSocketError() == WSAEINTR) continue;
    if (r < 0) return Fail(NewError("accept: %s", detail::ErrnoText(detail::lastSocketError())));
    if (FD_ISSET(wake, &ready)) return Fail(ErrorClosed);
    if (!FD_ISSET(ls, &ready)) continue;
    const SOCKET s = ::accept(ls, nullptr, nullptr);
    if (s == INVALID_SOCKET) {
      const int e = detail::lastSocketError();
      if (e == WSAEINTR || e == WSAEWOULDBLOCK || e == WSAECONNRESET) continue;
      return Fail(NewError("accept: %s", detail::ErrnoText(e)));
    }
    detail::NotInherited(s);
    detail::SetNonBlocking(s);
    detail::SetNoDelay(s);
    return std::unique_ptr<Stream>(std::make_unique<detail::TCPStream>(detail::fdOf(s), clock));
  }
}

void Listener::Close() {
  if (wakeWrite_ >= 0) {
    const char c = 'x';
    ::send(detail::sock(wakeWrite_), &c, 1, 0);
  }
}

std::string Listener::Port() const {
  const std::string a = Addr();
  const auto colon = a.rfind(':');
  return colon == std::string::npos ? "" : a.substr(colon + 1);
}

std::string Listener::Addr() const { return fd_ < 0 ? "" : detail::LocalText(fd_); }

}  // namespace ridover::protocol
