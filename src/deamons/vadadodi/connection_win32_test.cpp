// The control connection and the caller lookup over Winsock (run under Wine
// here).
#include "deamons/vadadodi/connection.hpp"
#include "deamons/vadadodi/caller_win32.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "base/utf16.hpp"

namespace ridover::vadadodi::net {
namespace {

using namespace std::chrono_literals;

// A connected loopback pair: `server` as accept gave it, `client` the
// dialling end.
struct Pair {
  SOCKET server = INVALID_SOCKET;
  SOCKET client = INVALID_SOCKET;
  ~Pair() {
    if (client != INVALID_SOCKET) ::closesocket(client);
  }
};

Pair connectedPair() {
  WSADATA data{};
  EXPECT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  Pair p;
  SOCKET l = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(l, 1), 0);
  int len = sizeof addr;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
  p.client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  EXPECT_EQ(::connect(p.client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  p.server = ::accept(l, nullptr, nullptr);
  EXPECT_NE(p.server, INVALID_SOCKET);
  ::closesocket(l);
  return p;
}

int localPort(SOCKET s) {
  sockaddr_in a{};
  int len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

TEST(ConnectionWin32, TransfersBothWaysAndNamesBothEnds) {
  Pair p = connectedPair();
  ManualClock clock;
  Connection conn(static_cast<Handle>(p.server), clock, nullptr);
  EXPECT_EQ(conn.RemoteIP(), "127.0.0.1");
  EXPECT_EQ(conn.RemotePort(), localPort(p.client));
  EXPECT_EQ(conn.LocalIP(), "127.0.0.1");
  EXPECT_EQ(conn.LocalPort(), localPort(p.server));

  ASSERT_EQ(::send(p.client, "ping", 4, 0), 4);
  char buf[16];
  auto n = conn.Read(buf, sizeof buf, TimePoint{});
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(buf, *n), "ping");

  // More than the socket buffers take at once, read by the client while the
  // agent's side waits to write the rest.
  const std::string big(4 << 20, 'x');
  auto reader = std::async(std::launch::async, [&] {
    std::string got;
    char chunk[65536];
    int r;
    while (got.size() < big.size() && (r = ::recv(p.client, chunk, sizeof chunk, 0)) > 0) got.append(chunk, r);
    return got;
  });
  EXPECT_FALSE(conn.Write(big, TimePoint{}));
  ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(reader.get(), big);

  // The client's end of the stream reads as 0.
  ::shutdown(p.client, SD_SEND);
  n = conn.Read(buf, sizeof buf, TimePoint{});
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 0u);
}

TEST(ConnectionWin32, DeadlineAndStopEndAWait) {
  Pair p = connectedPair();
  ManualClock clock;
  std::atomic<bool> stopping{false};
  Connection conn(static_cast<Handle>(p.server), clock, [&] { return stopping.load(); });
  char buf[4];
  // Nothing to read and the deadline is now.
  auto n = conn.Read(buf, sizeof buf, clock.Now());
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrorTimeout)) << n.error().Message();
  EXPECT_FALSE(conn.WaitReadable(clock.Now()));

  // A read with no deadline ends when the server stops.
  auto pending = std::async(std::launch::async, [&] { return conn.Read(buf, sizeof buf, TimePoint{}); });
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  stopping = true;
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrorCancelled)) << r.error().Message();
}

TEST(ConnectionWin32, ClosingEndsTheClientsStream) {
  Pair p = connectedPair();
  ManualClock clock;
  {
    Connection conn(static_cast<Handle>(p.server), clock, nullptr);
    ASSERT_FALSE(conn.Write("bye", TimePoint{}));
    // Unread bytes from a client that has finished sending must not turn
    // the close into a reset before the client has read the answer.
    ASSERT_EQ(::send(p.client, "junk", 4, 0), 4);
    ::shutdown(p.client, SD_SEND);
    conn.Linger(1 << 20, clock.Now() + 1s);
  }
  std::string got;
  char buf[16];
  int r;
  while ((r = ::recv(p.client, buf, sizeof buf, 0)) > 0) got.append(buf, r);
  EXPECT_EQ(r, 0) << ::WSAGetLastError();
  EXPECT_EQ(got, "bye");
}

TEST(ConnectionWin32, AnExclusiveListenerKeepsItsAddressUntilItCloses) {
  WSADATA data{};
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET first = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ListenerOptions(static_cast<Handle>(first));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(first, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(first, 1), 0);
  int len = sizeof addr;
  ::getsockname(first, reinterpret_cast<sockaddr*>(&addr), &len);

  // A second program asking to share the address is refused.
  SOCKET second = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const BOOL yes = TRUE;
  ::setsockopt(second, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
  ClearSocketError();
  EXPECT_NE(::bind(second, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // What the control server logs when its address is taken: an address held
  // exclusively is refused with WSAEACCES, not WSAEADDRINUSE.
  EXPECT_EQ(LastSocketError(), WSAEACCES);
  ::closesocket(second);
  // So is a restarted agent's exclusive listener while the old one holds it
  // (the control server tries again); once the holder closes, the address is
  // free for it.
  SOCKET restarted = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ListenerOptions(static_cast<Handle>(restarted));
  EXPECT_NE(::bind(restarted, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::closesocket(restarted);
  ::closesocket(first);
  restarted = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ListenerOptions(static_cast<Handle>(restarted));
  EXPECT_EQ(::bind(restarted, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << LastSocketError();
  EXPECT_EQ(::listen(restarted, 1), 0);
  ::closesocket(restarted);
}

std::string currentUser() {
  wchar_t name[256];
  DWORD n = 256;
  if (!::GetUserNameW(name, &n)) return "";
  return UTF16ToUTF8(std::u16string_view(reinterpret_cast<const char16_t*>(name), n - 1));
}

// The peer's row in the TCP table is found while the peer lives, and not
// once it has gone.
TEST(CallerWin32, ThePeersRowIsFoundOnlyWhileItLives) {
  Pair p = connectedPair();
  ManualClock clock;
  Connection conn(static_cast<Handle>(p.server), clock, nullptr);
  const auto owner = PeerOwner(conn);
  ASSERT_TRUE(owner.has_value());
  // Wine lists the sockets but names no owner (0); Windows names this process.
  if (*owner != 0) {
    EXPECT_EQ(*owner, ::GetCurrentProcessId());
  }

  // An abortive close: the peer's socket leaves the table at once.
  const linger abort{1, 0};
  ::setsockopt(p.client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
  ::closesocket(p.client);
  p.client = INVALID_SOCKET;
  EXPECT_FALSE(PeerOwner(conn).has_value());
  const Caller caller = IdentifyCaller(conn, "");
  EXPECT_TRUE(caller.account.empty()) << caller.account;
  EXPECT_FALSE(caller.allowed);
}

uint64_t nowTicks() {
  FILETIME ft{};
  ::GetSystemTimeAsFileTime(&ft);
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// A process's token names its account; the agent's own process is allowed
// whatever the group, on an established socket made after it started.
TEST(CallerWin32, TheAgentsOwnProcessIsAllowed) {
  const std::string user = currentUser();
  ASSERT_FALSE(user.empty());
  const uint32_t self = ::GetCurrentProcessId();
  for (const std::string group : {"", "no such group here"}) {
    const Caller caller = CallerOfProcess(PeerSocket{self, true, nowTicks()}, group);
    EXPECT_TRUE(caller.account.ends_with("\\" + user) || caller.account == user) << caller.account << " " << user;
    EXPECT_TRUE(caller.allowed) << group;
  }
  // The same process on a socket older than itself (its id was reused), or
  // on a row that is not established, is refused and still named.
  for (const PeerSocket peer : {PeerSocket{self, true, 1}, PeerSocket{self, false, nowTicks()}}) {
    const Caller caller = CallerOfProcess(peer, "");
    EXPECT_FALSE(caller.account.empty());
    EXPECT_FALSE(caller.allowed) << peer.established << " " << peer.created;
  }
  // A socket whose age the system does not tell (Wine, for another
  // process's socket): the owner is not identified, so the setting for
  // unidentified callers decides, not a refusal by name.
  const Caller ageless = CallerOfProcess(PeerSocket{self, true, 0}, "");
  EXPECT_TRUE(ageless.account.empty()) << ageless.account;
  EXPECT_FALSE(ageless.allowed);
  // No process (id 0 is the idle process, which no token opens).
  const Caller nobody = CallerOfProcess(PeerSocket{0, true, nowTicks()}, "");
  EXPECT_TRUE(nobody.account.empty());
  EXPECT_FALSE(nobody.allowed);
}

// The whole lookup on a connection from this process. Wine does not name
// the owner of a socket, so it refuses every caller there; this runs where
// the system does.
TEST(CallerWin32, AConnectionFromThisProcessIsTheAgentsOwnAccount) {
  Pair p = connectedPair();
  ManualClock clock;
  Connection conn(static_cast<Handle>(p.server), clock, nullptr);
  if (PeerOwner(conn).value_or(0) == 0) GTEST_SKIP() << "the system names no owner of loopback sockets (Wine)";
  const Caller caller = IdentifyCaller(conn, "");
  EXPECT_TRUE(caller.account.ends_with("\\" + currentUser())) << caller.account;
  EXPECT_TRUE(caller.allowed);
}

}  // namespace
}  // namespace ridover::vadadodi::net
