// TCP over POSIX sockets: the stream, the dialler and the listener.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.hpp"
#include "protocol/stream.hpp"
#include "protocol/tcp.hpp"
#include "protocol/socket_waits.hpp"

namespace ridover::protocol {

namespace detail {
namespace {

// IPv4 comes out as "a.b.c.d:port" and IPv6 in brackets as "[addr]:port", so the last colon always
// comes before the port, which Listener::Port relies on. Any other family gives an empty string.
std::string SockAddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return Format("%s:%d", host, ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return Format("[%s]:%d", host, ntohs(in6->sin6_port));
  }
  return "";
}

// The socket's own bound address in SockAddrText form, or an empty string when getsockname fails.
std::string LocalText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockAddrText(ss);
}

// The peer's address, empty when getpeername fails. TCPStream captures it once at construction, so
// error texts still name the peer after shutdown.
std::string PeerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockAddrText(ss);
}

// The flags are read first and O_NONBLOCK is ORed in, so other status flags survive. Returns false
// if either fcntl call fails.
bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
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

// The remaining nanoseconds are rounded up to whole milliseconds so a wait never ends just short
// of the deadline: 2,500,000 ns gives (2,500,000 + 999,999) / 1,000,000 = 3 ms. A negative value
// means no deadline and becomes poll's -1. The 1,000,000 ms cap keeps the cast in int range. On a
// test clock 3 stays 3, while -1 and anything above 5 become 5.
int WaitMs(Clock& clock, int64_t leftNs) {
  int ms = leftNs < 0 ? -1 : static_cast<int>(std::min<int64_t>((leftNs + 999'999) / 1'000'000, 1'000'000));
  if (&clock != &RealClock()) {
    socketWaitLooks.fetch_add(1);
    ms = ms < 0 ? 5 : std::min(ms, 5);
  }
  return ms;
}

}  // namespace

std::string ErrnoText(int code) { return SystemError(code).Message(); }

// inet_pton returns 1 only on a successful parse, so a host name or a bracketed address gives
// false.
bool IsIPLiteral(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// ---- stream -------------------------------------------------------------------

TCPStream::TCPStream(int fd, Clock& clock) : fd_(fd), clock_(clock), local_(LocalText(fd)), remote_(PeerText(fd)) {}

// Close only shuts the socket down, so the descriptor is released here alone.
TCPStream::~TCPStream() {
  if (fd_ >= 0) ::close(fd_);
}

// EINTR is retried. A zero return marks the peer's orderly end, and EAGAIN sets again. lastError_
// is overwritten on every call, with 0 when nothing failed.
RawIO TCPStream::RawRecv(char* data, size_t len) {
  RawIO io;
  for (;;) {
    const ssize_t n = ::recv(fd_, data, len, 0);
    if (n > 0) {
      io.n = static_cast<size_t>(n);
    } else if (n == 0) {
      io.eof = true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      io.again = true;
    } else {
      io.error = errno;
    }
    lastError_.store(io.error);
    return io;
  }
}

RawIO TCPStream::RawSend(const char* data, size_t len) {
  RawIO io;
  for (;;) {
    // MSG_NOSIGNAL makes a send to a vanished peer fail with an error code instead of raising
    // SIGPIPE.
    const ssize_t n = ::send(fd_, data, len, MSG_NOSIGNAL);
    if (n >= 0) {
      io.n = static_cast<size_t>(n);
      // A send that moved nothing is treated like EAGAIN, so Write waits rather than spinning.
      io.again = n == 0;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      io.again = true;
    } else {
      io.error = errno;
    }
    lastError_.store(io.error);
    return io;
  }
}

Result<size_t> TCPStream::Read(std::span<char> buf) {
  // An empty buffer is the one case in which Read returns fewer than one byte.
  if (buf.empty()) return 0;
  for (;;) {
    if (closed_.load()) return Fail(Op("read", ErrorClosed.Message()));
    const RawIO io = RawRecv(buf.data(), buf.size());
    if (io.n > 0) return io.n;
    // After Close, shutdown makes recv return 0, so an end seen once closed_ is set is reported as
    // the closed error, not ErrorEOF.
    if (io.eof) return closed_.load() ? Fail(Op("read", ErrorClosed.Message())) : Fail(ErrorEOF);
    if (io.error != 0) return Fail(Op("read", ErrnoText(io.error)));
    if (Error err = Wait(Want::Read, readDeadline_, "read")) return Fail(err);
  }
}

Result<size_t> TCPStream::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    if (closed_.load()) return Fail(Op("write", ErrorClosed.Message()));
    const RawIO io = RawSend(data.data() + done, data.size() - done);
    done += io.n;
    if (io.error != 0) return Fail(Op("write", ErrnoText(io.error)));
    // A partial send with room left loops straight back. Only an again result waits for
    // writability under the write deadline.
    if (io.again)
      if (Error err = Wait(Want::Write, writeDeadline_, "write")) return Fail(err);
  }
  return done;
}

Error TCPStream::Close() {
  // The descriptor stays open until destruction so that a task still polling
  // it never sees a reused number; shutdown wakes that task.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  return {};
}

// Both deadlines come from one conversion, so they end at the same monotonic instant.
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

// The deadline is reloaded from its atomic on every pass, and poll waits at most WaitMs's slice.
// Any revents, errors and hang-ups included, counts as ready; the retried transfer then reports
// what happened. A poll timeout or EINTR goes round to check the deadline again.
Error TCPStream::Wait(Want want, const DeadlineRep& deadline, const char* op) {
  for (;;) {
    if (closed_.load()) return Op(op, ErrorClosed.Message());
    int64_t left = -1;
    if (const int64_t d = deadline.load(); d != 0) {
      left = d - ToRep(clock_.Monotonic());
      if (left <= 0) return Op(op, ErrorTimeout.Message());
    }
    pollfd p{fd_, static_cast<short>(want == Want::Read ? POLLIN : POLLOUT), 0};
    const int r = ::poll(&p, 1, WaitMs(clock_, left));
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return Op(op, ErrnoText(errno));
  }
}

// Yields texts such as "read tcp <local>-><remote>: i/o timeout".
Error TCPStream::Op(const char* op, const std::string& what) const {
  return NewError("%s tcp %s->%s: %s", op, local_, remote_, what);
}

// Callers give deadlines in wall time; they are kept on the monotonic
// reading, so that setting the wall clock afterwards moves neither.
int64_t TCPStream::DeadlineFrom(TimePoint t) const {
  if (t == TimePoint{}) return 0;
  const int64_t d = ToRep(clock_.Monotonic() + (t - clock_.Now()));
  // A conversion that lands exactly on 0 becomes 1 ns, so it is not taken as no deadline.
  return d == 0 ? 1 : d;
}

// ---- dialling -------------------------------------------------------------------

namespace {

// Each result is rendered as a numeric address and duplicates are dropped, keeping the resolver's
// order. For EAI_SYSTEM the failure text comes from errno, otherwise from gai_strerror.
Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0)
    return Fail(Error::New(rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, &freeaddrinfo);
  std::vector<std::string> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  return out;
}

int SystemPollConnect(int fd, int timeoutMs) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, timeoutMs);
}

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
  // Shared ownership lets the detached helper outlive this call. If the dialler gives up, the
  // helper still writes into a live object, which is freed with the helper's copy.
  auto pending = std::make_shared<PendingResolution>();
  try {
    // The helper holds its own copies of the resolve function and host, so neither needs to
    // outlive the dial.
    std::thread([pending, resolve = hooks.resolve, host] {
      auto r = resolve(host);
      std::lock_guard lock(pending->mu);
      pending->result = std::move(r);
      pending->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // std::thread throws std::system_error when it cannot start a thread; that becomes the dial
    // error.
    return Fail(Error::New(e.what()));
  }
  std::unique_lock lock(pending->mu);
  // The loop absorbs spurious wake-ups. Each pass rechecks the deadline, and since left is
  // positive here, the sleep slice is at least 1 ms.
  while (!pending->result) {
    const int64_t left = deadline - ToRep(clock.Monotonic());
    if (left <= 0) return Fail(ErrorTimeout);
    pending->cv.wait_for(lock, std::chrono::milliseconds(WaitMs(clock, left)));
  }
  return std::move(*pending->result);
}

// Connects one socket to `address`:`port`; the descriptor, or the failure's
// text (timeouts as ErrorTimeout's).
Result<int> ConnectOne(const std::string& address, const std::string& port, int64_t deadline, Clock& clock,
                       const DialHooks& hooks) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The address is already numeric, so getaddrinfo only builds the sockaddr, with no lookup. Only
  // the first entry is used.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(address.c_str(), port.c_str(), &hints, &list); rc != 0)
    return Fail(Error::New(rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, &freeaddrinfo);
  const int fd = ::socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, list->ai_protocol);
  if (fd < 0) return Fail(SystemError(errno));
  // Every failure after socket() goes through this lambda, so the descriptor is closed before
  // returning.
  auto failed = [fd](const Error& err) {
    ::close(fd);
    return Fail(err);
  };
  if (!SetNonBlocking(fd)) return failed(SystemError(errno));
  // A non-blocking connect normally reports EINPROGRESS. A 0 return means it connected at once and
  // skips the wait.
  if (::connect(fd, list->ai_addr, list->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return failed(SystemError(errno));
    for (;;) {
      const int64_t left = deadline - ToRep(clock.Monotonic());
      if (left <= 0) return failed(ErrorTimeout);
      const int pr = hooks.pollConnect(fd, WaitMs(clock, left));
      if (pr < 0) {
        if (errno == EINTR) continue;
        // The socket's state is unknown: the connect has not been seen to
        // complete, so it failed.
        return failed(SystemError(errno));
      }
      if (pr == 0) continue;  // look at the deadline again
      // Writability only says the attempt ended. SO_ERROR holds its outcome: 0 on success,
      // otherwise an error such as a refused connection.
      int soErr = 0;
      socklen_t len = sizeof soErr;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) return failed(SystemError(errno));
      if (soErr != 0) return failed(SystemError(soErr));
      break;
    }
  }
  const int one = 1;
  // The result is not checked, so on failure the socket keeps Nagle's default.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

DialHooks SystemDialHooks() { return DialHooks{&SystemResolve, &SystemPollConnect}; }

Result<std::unique_ptr<Stream>> DialTCPWith(const std::string& host, const std::string& port, Duration timeout,
                                            Clock& clock, const DialHooks& hooks) {
  // Error texts show the host as given, brackets included. `name` is the stripped form used for
  // parsing and resolution.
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
  // Kept only if the resolver returned no addresses. Otherwise each failed address replaces it, so
  // the last attempt's reason is reported.
  Error last = NewError("dial tcp %s: no address", addr);
  for (const std::string& a : addresses) {
    // All addresses share one deadline, so a slow first address can use the whole budget and leave
    // the rest untried.
    if (deadline - ToRep(clock.Monotonic()) <= 0) return Fail(NewError("dial tcp %s: %v", addr, ErrorTimeout));
    auto fd = ConnectOne(a, port, deadline, clock, hooks);
    if (fd) return std::unique_ptr<Stream>(std::make_unique<TCPStream>(*fd, clock));
    last = NewError("dial tcp %s: %v", addr, fd.error());
  }
  return Fail(last);
}

}  // namespace detail

// Counts deadline looks made by waits on test clocks. NoteSocketWaitLook lets other waiting code
// add to the same count.
uint64_t SocketWaitLooks() { return detail::socketWaitLooks.load(); }
void NoteSocketWaitLook() { detail::socketWaitLooks.fetch_add(1); }

Result<std::unique_ptr<Stream>> DialTCP(const std::string& host, const std::string& port, Duration timeout,
                                        Clock& clock) {
  // Built once on first use; a function-local static is initialised thread-safely.
  static const detail::DialHooks hooks = detail::SystemDialHooks();
  return detail::DialTCPWith(host, port, timeout, clock, hooks);
}

// ---- listening ------------------------------------------------------------------

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  // An empty host passes nullptr, which with AI_PASSIVE gives the wildcard address.
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list); rc != 0)
    return Fail(NewError("listen tcp %s:%s: %s", host, port, gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, &freeaddrinfo);
  auto l = std::make_unique<Listener>();
  // The first candidate that both binds and listens (backlog 128) wins, and failed sockets are
  // closed. SO_REUSEADDR allows rebinding a port that still has TIME_WAIT connections.
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 128) == 0) {
      l->fd_ = fd;
      break;
    }
    ::close(fd);
  }
  if (l->fd_ < 0) return Fail(NewError("listen tcp %s:%s: %s", host, port, detail::ErrnoText(errno)));
  int pipeFds[2];
  // The wake pipe lets Close interrupt a blocked Accept. It is non-blocking so Close's write never
  // blocks. On failure here, the listener's destructor closes the bound socket.
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(NewError("listen: %s", detail::ErrnoText(errno)));
  l->wakeRead_ = pipeFds[0];
  l->wakeWrite_ = pipeFds[1];
  return l;
}

Result<std::unique_ptr<Stream>> Listener::Accept(Clock& clock) {
  for (;;) {
    // There is no timeout: only a connection, the wake pipe or a signal ends the poll.
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(NewError("accept: %s", detail::ErrnoText(errno)));
    // This is checked before the listening socket, so after Close, ErrorClosed wins even with a
    // connection pending. The byte is never read, so every later Accept returns ErrorClosed too.
    if (p[1].revents != 0) return Fail(ErrorClosed);
    if (p[0].revents == 0) continue;
    // accept4 gives a non-blocking, close-on-exec socket in one call, as TCPStream needs.
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // A connection aborted before acceptance, a spurious wake or an interruption goes back to
      // polling.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return Fail(NewError("accept: %s", detail::ErrnoText(errno)));
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::unique_ptr<Stream>(std::make_unique<detail::TCPStream>(fd, clock));
  }
}

void Listener::Close() {
  if (wakeWrite_ >= 0) {
    // One byte is enough to make the pipe readable. Repeated calls only add bytes, so Close stays
    // idempotent.
    const char c = 'x';
    [[maybe_unused]] auto n = ::write(wakeWrite_, &c, 1);
  }
}

std::string Listener::Port() const {
  const std::string a = Addr();
  // The last colon splits both "host:port" and "[v6]:port": "[::]:34567" gives "34567". No colon
  // gives an empty port.
  const auto colon = a.rfind(':');
  return colon == std::string::npos ? "" : a.substr(colon + 1);
}

// This is empty before a socket is bound. It reads the socket itself, so after port "0" it shows
// the port actually picked.
std::string Listener::Addr() const { return fd_ < 0 ? "" : detail::LocalText(fd_); }

}  // namespace ridover::protocol
