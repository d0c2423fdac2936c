/*
 * Tests of ServerLink against a PipeConnector whose dials follow the queued Refuse and Serve plans
 * in order, with a manual clock for the link's waits. drive runs the body on a Task and advances
 * the clock by each newly logged wait, so backoff passes at once while SleepLog keeps every wait.
 * The fixture's random span is fixed at 10 s, so waits after 64 s can be predicted.
 */
#include "deamons/singleclient/server_link.hpp"

#include <gtest/gtest.h>

#include "deamons/singleclient/testing.hpp"

#include <optional>
#include <thread>

#include "base/task.hpp"
#include "log/log.hpp"
#include "protocol/testing.hpp"

namespace ridover::singleclient {
namespace {

using protocol::Request;
using protocol::RequestType;
using protocol::Response;
using protocol::testing::PeerStep;
using protocol::testing::PipeConnector;
using std::chrono::seconds;

// The notification tells requests apart when the peer's received list is read.
Request request(const std::string& repo) {
  Request r;
  r.set_msgtype(Request::KEEP_ALIVE);
  r.set_notification(repo);
  return r;
}

class ServerLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetCache(true); }
  void TearDown() override { log::ResetForTest(); }

  // Runs `body` on a task and moves the manual clock on by each wait the
  // link takes, until the body is done.
  void drive(const std::function<void(std::stop_token)>& body) {
    // The body's end is polled, since the loop must keep releasing waits until then.
    std::atomic<bool> done{false};
    Task t("link", [&](std::stop_token stop) {
      body(stop);
      done = true;
    });
    size_t seen = 0;
    while (!done) {
      // A new wait has begun once the log grew and its sleeper is in place.
      const auto log = clock_.SleepLog();
      if (log.size() == seen || clock_.Sleepers() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      // Only a wait not yet released is advanced, and each by its own logged length.
      seen = log.size();
      clock_.Advance(log.back());
    }
  }

  ManualClock clock_;
  // Connections keep their own accounting on real time, so that the link's
  // waits are the only sleepers on the manual clock.
  PipeConnector connector_{RealClock()};
  int64_t random_ = 10;
  ServerLink link_{connector_, clock_, [] { return Endpoint{"10.0.0.5", "4433", ""}; }, [this] { return random_; }};
};

// 1 s doubles to 2 s and 32 s to 64 s. 64 s and 40 s would pass the limit, so both take the drawn
// 7 s. Real draws stay within 1 to 60 s.
TEST(NextReconnectWait, DoublesUpTo64SecondsThenDrawsAFreshSpan) {
  const RandomWait seven = [] { return int64_t{7}; };
  EXPECT_EQ(NextReconnectWait(seconds(1), seven), seconds(2));
  EXPECT_EQ(NextReconnectWait(seconds(32), seven), seconds(64));
  EXPECT_EQ(NextReconnectWait(seconds(64), seven), seconds(7));
  EXPECT_EQ(NextReconnectWait(seconds(40), seven), seconds(7));
  const RandomWait real = DefaultRandomWait();
  for (int i = 0; i < 200; ++i) {
    const Duration w = NextReconnectWait(seconds(64), real);
    ASSERT_GE(w, seconds(1));
    ASSERT_LE(w, seconds(60));
  }
}

// Ten refusals, then a server, make 11 dials. The first seven waits double from 1 to 64 s. After
// that comes the random 10 s, which then doubles to 20 and 40 s. 80 s is past the limit, so the
// last wait is a fresh 10 s.
TEST_F(ServerLinkTest, ReconnectWaitsGrowThenTurnRandomUntilAPeerAnswers) {
  for (int i = 0; i < 10; ++i) connector_.Refuse(Error::New("connection refused"));
  connector_.Serve({});
  drive([&](std::stop_token stop) {
    std::lock_guard g(link_.networkLock);
    EXPECT_TRUE(link_.reconnect(stop));
  });
  const std::vector<Duration> expected = {seconds(1),  seconds(2),  seconds(4),  seconds(8),
                                          seconds(16), seconds(32), seconds(64), seconds(10),
                                          seconds(20), seconds(40), seconds(10)};
  EXPECT_EQ(clock_.SleepLog(), expected);
  EXPECT_EQ(connector_.Dials().size(), 11u);
  EXPECT_EQ(testing::LogLines("Connecting to server 10.0.0.5:4433"), 11);
  EXPECT_EQ(testing::LogLines(";Connected"), 1);
  EXPECT_EQ(link_.netStatus(), NetworkState::Connected);
}

// With the link already connected, reconnect neither waits nor dials, and only puts the new limit
// on the connection.
TEST_F(ServerLinkTest, ReconnectWhenConnectedOnlyAppliesTheThrottle) {
  connector_.Serve({});
  drive([&](std::stop_token stop) {
    std::lock_guard g(link_.networkLock);
    link_.reconnect(stop);
  });
  const size_t sleeps = clock_.SleepLog().size();
  link_.setThrottling(5000);
  {
    std::lock_guard g(link_.networkLock);
    ASSERT_TRUE(link_.reconnect());
  }
  EXPECT_EQ(clock_.SleepLog().size(), sleeps);
  EXPECT_EQ(connector_.Dials().size(), 1u);
  EXPECT_EQ(link_.connection()->MaxUpSpeed(), 5000u);
}

// "r-1" is answered. "r-2" then fails on the bad frame and is logged once. The refused dial
// follows, and "r-2" alone reaches the second server. Each reconnect restarts at 1 s, so the waits
// are 1 s, 1 s and then 2 s, and two requests leave the turn counter at 2.
TEST_F(ServerLinkTest, AFailedRequestIsSentAgainInFullAfterReconnecting) {
  // The first server answers one request and then sends a frame with a
  // refused length; the second answers.
  connector_.Serve({PeerStep::Answer(Response::OK), PeerStep::Raw(std::string("\xff\xff\xff\x7f", 4))});
  connector_.Refuse(Error::New("connection refused"));
  connector_.Serve({PeerStep::Answer(Response::OK)});
  drive([&](std::stop_token stop) {
    {
      std::lock_guard g(link_.networkLock);
      ASSERT_TRUE(link_.reconnect(stop));
    }
    auto first = link_.sendRequest(request("r-1"), stop);
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    auto second = link_.sendRequest(request("r-2"), stop);
    ASSERT_TRUE(second.has_value()) << second.error().Message();
    EXPECT_EQ(second->responsetype(), Response::OK);
  });
  EXPECT_EQ(testing::LogLines("Error while sending request: "), 1);
  ASSERT_NE(connector_.Peer(1), nullptr);
  const auto resent = connector_.Peer(1)->Received();
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].notification(), "r-2");
  // 1 s before the first dial, 1 s before the refused one, 2 s before the last.
  EXPECT_EQ(clock_.SleepLog(), (std::vector<Duration>{seconds(1), seconds(1), seconds(2)}));
  EXPECT_EQ(link_.turns.current(), 2u);
}

// Response type 12 is outside the table but still an answer: it is returned as it is, with no
// error line and no second dial.
TEST_F(ServerLinkTest, AReplyOutsideTheTableReachesTheCaller) {
  Response odd;
  odd.set_responsetype(12);
  connector_.Serve({PeerStep::Answer(odd)});
  std::optional<Result<protocol::Response>> reply;
  drive([&](std::stop_token stop) {
    {
      std::lock_guard g(link_.networkLock);
      ASSERT_TRUE(link_.reconnect(stop));
    }
    reply = link_.sendRequest(request("r"), stop);
  });
  ASSERT_TRUE(reply.has_value() && reply->has_value());
  EXPECT_EQ(static_cast<int>(protocol::GetResponseType(**reply)), 12);
  EXPECT_EQ(testing::LogLines("Error while sending request"), 0) << "not a failed request";
  EXPECT_EQ(connector_.Dials().size(), 1u);
}

// The server refuses AUTH, so that dial counts as failed and is retried after a doubled wait of 2
// s.
TEST_F(ServerLinkTest, AnAuthRefusalIsRetriedLikeAnyFailedAttempt) {
  ServerLink authed{connector_, clock_, [] { return Endpoint{"10.0.0.5", "4433", "tok"}; },
                    [] { return int64_t{10}; }};
  connector_.Serve({PeerStep::Answer(Response::PERMISSION_DENIED)});
  connector_.Serve({PeerStep::Answer(Response::OK)});
  drive([&](std::stop_token stop) {
    std::lock_guard g(authed.networkLock);
    ASSERT_TRUE(authed.reconnect(stop));
  });
  EXPECT_EQ(clock_.SleepLog(), (std::vector<Duration>{seconds(1), seconds(2)}));
  EXPECT_EQ(connector_.Dials().size(), 2u);
  EXPECT_EQ(authed.netStatus(), NetworkState::Connected);
}

// No server is planned, so the request has no connection and waits to reconnect. The stop ends
// that wait with a failure, and the turn still moves on to 1, so the next request is not blocked.
TEST_F(ServerLinkTest, AStopEndsAWaitingRequestAndPassesItsTurnOn) {
  std::stop_source stop;
  std::thread t([&] {
    auto r = link_.sendRequest(request("r"), stop.get_token());
    EXPECT_FALSE(r.has_value());
  });
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // waiting to reconnect: no server planned
  stop.request_stop();
  t.join();
  EXPECT_EQ(link_.turns.current(), 1u);
}

}  // namespace
}  // namespace ridover::singleclient
