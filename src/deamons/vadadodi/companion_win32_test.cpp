// The companion's stop line over Winsock (run under Wine here).
// First: windows.h defines macros named like constants of the headers this
// one reaches.
#include "deamons/vadadodi/routes.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace ridover::vadadodi::routes {
namespace {

using namespace std::chrono_literals;

// A companion on the IPv4 loopback only: "localhost" may name ::1 first, and
// the line must still arrive.
TEST(CompanionWin32, QuitReachesTheCompanionAndTheConnectionEnds) {
  WSADATA data{};
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET l = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(l, 1), 0);
  int len = sizeof addr;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  auto got = std::async(std::launch::async, [l] {
    SOCKET c = ::accept(l, nullptr, nullptr);
    std::string text;
    char buf[64];
    int n;
    // Until the agent closes its end: the line is all it sends.
    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) text.append(buf, n);
    ::closesocket(c);
    return text;
  });
  sendQuit(port);
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(got.get(), "QUIT\n");
  ::closesocket(l);

  // Nobody listening: nothing happens, and the call returns.
  auto none = std::async(std::launch::async, [port] { sendQuit(port); });
  EXPECT_EQ(none.wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace ridover::vadadodi::routes
