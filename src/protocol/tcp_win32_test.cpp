// TCP over Winsock (run under Wine here): the dialler's budget and failures,
// deadlines on the injected clock, and the listener.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "protocol/stream.hpp"
#include "protocol/tcp.hpp"

namespace ridover::protocol::detail {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Listener> Listen(const std::string& host, const std::string& port = "0") {
  auto l = Listener::Listen(host, port);
  return l ? std::move(*l) : nullptr;
}

// Runs the dial on a task of its own and moves the manual clock a second at a
// time until it ends; returns the result and the seconds it took.
std::pair<Result<std::unique_ptr<Stream>>, int> DialOnManualClock(ManualClock& clock, const std::string& host,
                                                                  const std::string& port, const DialHooks& hooks) {
  auto dial = std::async(std::launch::async, [&] { return DialTCPWith(host, port, 30s, clock, hooks); });
  int seconds = 0;
  while (dial.wait_for(20ms) != std::future_status::ready) {
    clock.Advance(1s);
    ++seconds;
  }
  return {dial.get(), seconds};
}

TEST(TcpWin32, LoopbackStreamCarriesDataBothWays) {
  auto listener = Listen("127.0.0.1");
  ASSERT_TRUE(listener);
  auto accepted = std::async(std::launch::async, [&] { return listener->Accept(); });
  auto client = DialTCP("127.0.0.1", listener->Port(), 5s);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto server = accepted.get();
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  EXPECT_EQ((*client)->RemoteAddr(), "127.0.0.1:" + listener->Port());
  EXPECT_EQ((*server)->LocalAddr(), "127.0.0.1:" + listener->Port());
  EXPECT_EQ((*client)->LocalAddr(), (*server)->RemoteAddr());

  // More than the socket buffers hold, so writes have to wait for the reader.
  const std::string payload(4 << 20, 'x');
  auto writer = std::async(std::launch::async, [&] { return (*client)->Write(payload); });
  std::string got;
  char buf[65536];
  while (got.size() < payload.size()) {
    auto n = (*server)->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    got.append(buf, *n);
  }
  auto wrote = writer.get();
  ASSERT_TRUE(wrote.has_value());
  EXPECT_EQ(*wrote, payload.size());
  EXPECT_EQ(got, payload);

  // The peer's end is EOF.
  (*client)->Close();
  client->reset();
  auto end = (*server)->Read(buf);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(Is(end.error(), ErrorEOF)) << end.error().Message();
}

TEST(TcpWin32, ARefusedConnectKeepsTheSystemError) {
  // A port that was just free: nothing listens on it.
  std::string port;
  {
    auto l = Listen("127.0.0.1");
    ASSERT_TRUE(l);
    port = l->Port();
  }
  auto s = DialTCP("127.0.0.1", port, 5s);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), SystemError(WSAECONNREFUSED))) << s.error().Message();
  EXPECT_EQ(s.error().Message(), "dial tcp 127.0.0.1:" + port + ": " + SystemError(WSAECONNREFUSED).Message());
}

// The hook's failure contract on Windows: < 0 with the code in
// WSAGetLastError. A failure is a failed dial, an interruption is retried, a
// socket that never becomes ready times out on the injected clock.
TEST(TcpWin32, WaitDuringConnect) {
  auto listener = Listen("127.0.0.1");
  ASSERT_TRUE(listener);
  const auto system = SystemDialHooks().pollConnect;
  struct Case {
    const char* name;
    std::function<int(int, int, int)> poll;  // (fd, timeoutMs, call number)
    std::string err;                         // empty: connected
  } cases[] = {
      {"wait fails", [](int, int, int) { ::WSASetLastError(WSAENOBUFS); return -1; },
       SystemError(WSAENOBUFS).Message()},
      {"wait interrupted, then ready",
       [&](int fd, int ms, int call) {
         if (call == 0) {
           ::WSASetLastError(WSAEINTR);
           return -1;
         }
         return system(fd, ms);
       },
       ""},
      {"never ready", [](int, int ms, int) {
         std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 1)));
         return 0;
       },
       "i/o timeout"},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    int calls = 0;
    DialHooks hooks = SystemDialHooks();
    hooks.pollConnect = [&](int fd, int ms) { return c.poll(fd, ms, calls++); };
    auto [s, seconds] = DialOnManualClock(clock, "127.0.0.1", listener->Port(), hooks);
    if (c.err.empty()) {
      EXPECT_TRUE(s.has_value()) << c.name << ": " << s.error().Message();
      continue;
    }
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().Message(), "dial tcp 127.0.0.1:" + listener->Port() + ": " + c.err) << c.name;
    if (c.err == "i/o timeout") {
      EXPECT_TRUE(seconds >= 30 && seconds <= 32) << c.name << ": " << seconds;
    }
  }
}

TEST(TcpWin32, NameResolutionCountsInsideTheBudget) {
  auto listener = Listen("127.0.0.1");
  ASSERT_TRUE(listener);
  ManualClock clock;
  DialHooks hooks = SystemDialHooks();
  hooks.resolve = [&clock](const std::string& host) -> Result<std::vector<std::string>> {
    clock.Advance(31s);  // a resolver slower than the whole budget
    return std::vector<std::string>{"127.0.0.1"};
  };
  auto s = DialTCPWith("backup.test", listener->Port(), 30s, clock, hooks);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ErrorTimeout)) << s.error().Message();
}

TEST(TcpWin32, ReadDeadlinePassesOnTheInjectedClockAndCloseWakesAReader) {
  auto listener = Listen("127.0.0.1");
  ASSERT_TRUE(listener);
  ManualClock clock;
  auto accepted = std::async(std::launch::async, [&] { return listener->Accept(clock); });
  auto client = DialTCP("127.0.0.1", listener->Port(), 5s, clock);
  ASSERT_TRUE(client.has_value());
  auto server = accepted.get();
  ASSERT_TRUE(server.has_value());

  ASSERT_FALSE((*server)->SetReadDeadline(clock.Now() + 10s));
  auto reader = std::async(std::launch::async, [&] {
    char buf[16];
    return (*server)->Read(buf);
  });
  // Nothing ends the read but the deadline: the clock moves only while the
  // reader waits on it.
  while (reader.wait_for(20ms) != std::future_status::ready) clock.Advance(1s);
  auto r = reader.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("i/o timeout"), std::string::npos) << r.error().Message();

  // No deadline: Close from another task ends the read.
  ASSERT_FALSE((*server)->SetReadDeadline(TimePoint{}));
  auto blocked = std::async(std::launch::async, [&] {
    char buf[16];
    return (*server)->Read(buf);
  });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  (*server)->Close();
  ASSERT_EQ(blocked.wait_for(30s), std::future_status::ready);
  auto closed = blocked.get();
  ASSERT_FALSE(closed.has_value());
  EXPECT_NE(closed.error().Message().find(ErrorClosed.Message()), std::string::npos) << closed.error().Message();
}

TEST(TcpWin32, AListenedPortIsExclusiveAndCloseEndsAccept) {
  auto first = Listen("127.0.0.1");
  ASSERT_TRUE(first);
  // Neither a plain bind nor one that asks to share the address takes it.
  auto second = Listener::Listen("127.0.0.1", first->Port());
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().Message().find("listen tcp 127.0.0.1:" + first->Port()), std::string::npos);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET);
  const BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(std::stoi(first->Port())));
  EXPECT_NE(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::closesocket(s);

  auto accept = std::async(std::launch::async, [&] { return first->Accept(); });
  EXPECT_EQ(accept.wait_for(100ms), std::future_status::timeout);
  first->Close();
  ASSERT_EQ(accept.wait_for(30s), std::future_status::ready);
  auto r = accept.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrorClosed));
}

TEST(TcpWin32, NumericHostsAreLiterals) {
  EXPECT_TRUE(IsIPLiteral("127.0.0.1"));
  EXPECT_TRUE(IsIPLiteral("::1"));
  EXPECT_FALSE(IsIPLiteral("backup.test"));
  EXPECT_FALSE(IsIPLiteral("[::1]"));
  EXPECT_FALSE(IsIPLiteral(""));
}

}  // namespace
}  // namespace ridover::protocol::detail
