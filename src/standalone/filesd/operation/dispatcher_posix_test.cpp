/*
 * Tests NotifyDispatcher in two ways. Without a socket, Run fails, and startService returns and
 * logs the same error. With a bound datagram socket and a pipe as the stop descriptor, the test
 * checks the exact datagrams from start to stop.
 */
#include "standalone/filesd/operation/dispatcher_posix.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "log/log.hpp"

namespace ridover::operation {
namespace {

namespace fs = std::filesystem;

TEST(NotifyDispatcher, FailsWithoutServiceManager) {
  myservice svc([](ServiceWithChannel&) {});
  NotifyDispatcher d("");
  Error err = d.Run("Ridover", svc);
  ASSERT_TRUE(err);
  log::ResetForTest();
  std::string out;
  log::SetOutputForTest([&](std::string_view text) { out += text; });
  // startService must return the dispatcher's own error and also log it.
  Error started = startService([](ServiceWithChannel&) {}, d);
  EXPECT_EQ(started.Message(), err.Message());
  log::ResetForTest();
  EXPECT_NE(out.find(";Error running service " + err.Message() + "\n"), std::string::npos) << out;
}

TEST(NotifyDispatcher, SpeaksNotifyProtocolAndStopsOnStopControl) {
  char tmpl[] = "/tmp/ridover-op-XXXXXX";
  // mkdtemp gives this run a folder of its own for the socket.
  const fs::path dir = ::mkdtemp(tmpl);
  const std::string sockPath = (dir / "notify").string();
  int sock = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sockPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int stopPipe[2];
  ASSERT_EQ(::pipe(stopPipe), 0);

  auto receive = [&] {
    char buf[512];
    // The 10 s timeout makes a missing datagram show up as an empty string instead of a hang.
    timeval tv{10, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  };

  // This body serves requests until handleOperation reports a stop.
  myservice svc([](ServiceWithChannel& s) {
    while (auto req = s.readingChannel().Pop())
      if (s.handleOperation(*req).second) return;
  });
  // The event log is stubbed out so that it cannot fail the start.
  svc.openEventLog = [] { return Error(); };
  NotifyDispatcher d(sockPath, stopPipe[0]);
  Error result = Error::New("not run");
  std::jthread run([&] { result = d.Run("Ridover", svc); });
  EXPECT_EQ(receive(), "STATUS=Starting");
  EXPECT_EQ(receive(), "READY=1\nSTATUS=Running");
  // One byte on the pipe turns into a stop request.
  ASSERT_EQ(::write(stopPipe[1], "x", 1), 1);  // what SIGTERM does in production
  // The stop-pending report carries a 6000 ms wait hint, sent as 6000000 microseconds.
  EXPECT_EQ(receive(), "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=6000000");
  EXPECT_EQ(receive(), "STATUS=Stopped");
  run.join();
  EXPECT_FALSE(result);
  ::close(stopPipe[0]);
  ::close(stopPipe[1]);
  ::close(sock);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ridover::operation
