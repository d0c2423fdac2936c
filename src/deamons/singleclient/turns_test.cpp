/*
 * Checks the ticket queue three ways: tickets are served in the order taken even when their
 * waiters arrive out of order, a waiter stopped before its turn gives its ticket up so later
 * tickets still get served, and the Turn guard passes its turn on when an exception leaves its
 * scope.
 */
#include "deamons/singleclient/turns.hpp"

#include <gtest/gtest.h>

#include "deamons/singleclient/testing.hpp"

#include <mutex>
#include <thread>
#include <vector>

namespace ridover::singleclient {
namespace {


TEST(NetworkTurns, ServedInTicketOrderWhateverOrderTheyWait) {
  NetworkTurns turns;
  const uint64_t t0 = turns.getNetworkTurn(), t1 = turns.getNetworkTurn(), t2 = turns.getNetworkTurn();
  ASSERT_EQ(t0, 0u);
  ASSERT_EQ(t2, 2u);
  std::mutex mu;
  std::vector<uint64_t> served;
  auto worker = [&](uint64_t ticket) {
    ASSERT_TRUE(turns.waitForTurn(ticket));
    {
      std::lock_guard g(mu);
      served.push_back(ticket);
    }
    turns.releaseNetworkLock();
  };
  std::thread w2(worker, t2);
  // Ticket 2 starts waiting first but must still be served after 0 and 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let 2 wait first
  std::thread w0(worker, t0);
  std::thread w1(worker, t1);
  w2.join();
  w0.join();
  w1.join();
  EXPECT_EQ(served, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(turns.current(), 3u);
}

TEST(NetworkTurns, AGivenUpTicketDoesNotHoldUpTheOnesBehindIt) {
  NetworkTurns turns;
  const uint64_t first = turns.getNetworkTurn();
  ASSERT_TRUE(turns.waitForTurn(first));
  std::stop_source stop;
  const uint64_t quitter = turns.getNetworkTurn();
  std::thread q([&] { EXPECT_FALSE(turns.waitForTurn(quitter, stop.get_token())); });
  bool lastServed = false;
  std::thread last([&] {
    NetworkTurns::Turn turn(turns);
    lastServed = turn.held();
  });
  stop.request_stop();
  q.join();
  // Turn 0 ends; current becomes 1, ticket 1 is skipped as abandoned, and the last thread's ticket
  // 2 is served, giving 3 once it releases.
  turns.releaseNetworkLock();
  last.join();
  EXPECT_TRUE(lastServed);
  EXPECT_EQ(turns.current(), 3u);
}

TEST(NetworkTurns, TurnGuardPassesTheTurnOnOnEveryWayOut) {
  NetworkTurns turns;
  try {
    NetworkTurns::Turn turn(turns);
    ASSERT_TRUE(turn.held());
    throw 1;
  } catch (int) {
  }
  // The guard's destructor ran during unwinding and released ticket 0.
  EXPECT_EQ(turns.current(), 1u);
  NetworkTurns::Turn next(turns);
  EXPECT_TRUE(next.held());
}

}  // namespace
}  // namespace ridover::singleclient
