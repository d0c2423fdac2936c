// The dialler: hosts as the configuration writes them, a budget that covers
// the whole dial, and connect failures that are failures.
#include "protocol/tcp.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <thread>

#include "protocol/stream.hpp"
#include "protocol/testing.hpp"

namespace ridover::protocol::detail {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Listener> Listen(const std::string& host) {
  auto l = Listener::Listen(host, "0");
  return l ? std::move(*l) : nullptr;
}

// Runs the dial on a task of its own and moves the manual clock a second at a
// time until it ends; returns the result and the seconds it took. A dial
// still running well past its budget has the test's blocking hook released
// by `unblock`, so that a dial which ignores its budget fails the test
// instead of hanging it.
std::pair<Result<std::unique_ptr<Stream>>, int> DialOnManualClock(ManualClock& clock, const std::string& host,
                                                                  const std::string& port, const DialHooks& hooks,
                                                                  const std::function<void()>& unblock = {}) {
  auto dial = std::async(std::launch::async, [&] { return DialTCPWith(host, port, 30s, clock, hooks); });
  const int seconds =
      testing::AdvanceWhileWaiting(clock, 1s, 40, [&] { return dial.wait_for(0s) == std::future_status::ready; });
  if (dial.wait_for(0s) != std::future_status::ready && unblock) unblock();
  return {dial.get(), seconds};
}

// An address written for a "host:port" text keeps its brackets in the
// configuration; the dial must not hand them to the resolver.
TEST(DialTest, BracketedIPv6HostsAreDialledWithoutBrackets) {
  auto l6 = Listen("::1");
  if (!l6) GTEST_SKIP() << "no IPv6 loopback here";
  auto l4 = Listen("127.0.0.1");
  ASSERT_TRUE(l4);
  struct Case {
    std::string host;
    Listener* listener;
    std::string remote;
  } cases[] = {
      {"[::1]", l6.get(), "[::1]:"},
      {"::1", l6.get(), "[::1]:"},
      {"127.0.0.1", l4.get(), "127.0.0.1:"},
  };
  for (const auto& c : cases) {
    auto s = DialTCP(c.host, c.listener->Port(), 5s);
    ASSERT_TRUE(s.has_value()) << c.host << ": " << s.error().Message();
    EXPECT_EQ((*s)->RemoteAddr(), c.remote + c.listener->Port()) << c.host;
  }
}

// A resolver that answers only when the test lets it, after moving the clock
// by `takes` as a slow DNS server would.
struct SlowResolver {
  SlowResolver(ManualClock& c, Duration t, std::vector<std::string> a) : clock(c), takes(t), answer(std::move(a)) {}
  ManualClock& clock;
  Duration takes;
  std::vector<std::string> answer;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> finished;
  std::vector<std::string> asked;

  DialHooks Hooks() {
    DialHooks h = SystemDialHooks();
    h.resolve = [this](const std::string& host) -> Result<std::vector<std::string>> {
      asked.push_back(host);
      if (takes > Duration::zero()) clock.Advance(takes);
      released.wait();
      // Copied before the test is told: once it is, the resolver may be gone.
      Result<std::vector<std::string>> out = answer;
      finished.set_value();
      return out;
    };
    return h;
  }
};

// Name resolution is part of the 30 s connect budget: the dial ends on time
// even while the resolver hangs, and the time resolution took is not given
// again to the connect.
TEST(DialTest, NameResolutionCountsInsideTheConnectBudget) {
  auto listener = Listen("127.0.0.1");
  ASSERT_TRUE(listener);
  struct Case {
    const char* name;
    Duration resolverTakes;
    bool resolverHangs;
    bool ok;
  } cases[] = {
      {"resolver hangs", 0s, true, false},
      {"resolution uses up the budget", 31s, false, false},
      {"resolution leaves time to connect", 10s, false, true},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    SlowResolver resolver{clock, c.resolverTakes, {"127.0.0.1"}};
    bool released = !c.resolverHangs;
    if (released) resolver.release.set_value();
    auto release = [&] {
      if (!std::exchange(released, true)) resolver.release.set_value();
    };
    const DialHooks hooks = resolver.Hooks();
    auto [s, seconds] = DialOnManualClock(clock, "backup.test", listener->Port(), hooks, release);
    release();
    resolver.finished.get_future().wait();  // the helper is done with `resolver`
    EXPECT_EQ(resolver.asked, std::vector<std::string>{"backup.test"}) << c.name;
    EXPECT_EQ(s.has_value(), c.ok) << c.name << ": " << (s ? "" : s.error().Message());
    if (!c.ok && !s) {
      EXPECT_EQ(s.error().Message(), "dial tcp backup.test:" + listener->Port() + ": i/o timeout") << c.name;
      EXPECT_TRUE(Is(s.error(), ErrorTimeout)) << c.name;
    }
    if (c.resolverHangs) {
      EXPECT_TRUE(seconds >= 30 && seconds <= 31) << c.name << ": " << seconds;
    }
  }
}

// poll() during the connect: a failure is a failed dial, an interruption is
// retried, and a socket that never becomes ready times out on the injected
// clock.
TEST(DialTest, PollDuringConnect) {
  auto listener = Listen("127.0.0.1");
  ASSERT_TRUE(listener);
  const auto system = SystemDialHooks().pollConnect;
  struct Case {
    const char* name;
    std::function<int(int, int, int)> poll;  // (fd, timeoutMs, call number)
    std::string err;                         // empty: connected
  } cases[] = {
      {"poll fails", [](int, int, int) { errno = ENOMEM; return -1; }, SystemError(ENOMEM).Message()},
      {"poll interrupted, then ready",
       [&](int fd, int ms, int call) {
         if (call == 0) {
           errno = EINTR;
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
    EXPECT_GT(calls, 0) << c.name << ": the connect did not wait";
    if (c.err.empty()) {
      EXPECT_TRUE(s.has_value()) << c.name << ": " << s.error().Message();
    } else {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error().Message(), "dial tcp 127.0.0.1:" + listener->Port() + ": " + c.err) << c.name;
    }
    if (c.err == "i/o timeout") {
      EXPECT_TRUE(seconds >= 30 && seconds <= 31) << c.name << ": " << seconds;
    }
  }
}

}  // namespace
}  // namespace ridover::protocol::detail
