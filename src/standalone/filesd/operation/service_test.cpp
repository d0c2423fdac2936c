/*
 * Plays the service dispatcher against myservice with a manual clock. Control requests go in on a
 * one-slot channel, and status reports collect in a 16-slot channel that is drained at the end.
 * One test walks pause, interrogate and shutdown through a body that hands each request back to
 * handleOperation. The other shows that a failing event source stops Execute before the body runs.
 */
#include "standalone/filesd/operation/service.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace ridover::operation {
namespace {

using namespace std::chrono_literals;

// Plays the dispatcher: feeds control requests and collects status reports.
struct Harness {
  ManualClock clock;
  Channel<ChangeRequest> r{1};
  Channel<Status> changes{16};
  std::vector<Status> Drain() {
    std::vector<Status> out;
    while (auto s = changes.TryPop()) out.push_back(*s);
    return out;
  }
};

TEST(Service, ReportsAndControls) {
  Harness h;
  std::vector<std::pair<std::string, bool>> outcomes;
  // The body loops the way a daemon body does: each request goes back to the handler, and a true
  // flag ends the loop, which lets Execute return.
  myservice svc(
      [&](ServiceWithChannel& s) {
        while (auto req = s.readingChannel().Pop()) {
          outcomes.push_back(s.handleOperation(*req));
          if (outcomes.back().second) return;
        }
      },
      h.clock);
  svc.openEventLog = [] { return Error(); };
  std::pair<bool, uint32_t> result;
  std::jthread handler([&] { result = svc.Execute({"Ridover"}, h.r, h.changes); });

  // 0x5 is the stop flag plus the shutdown flag, the controls the handler accepts.
  const Status running{SERVICE_RUNNING, 0x5, 0, 0};
  // The pause is handled like an unknown control and reports nothing.
  h.r.Push({SERVICE_CONTROL_PAUSE, running});
  h.r.Push({SERVICE_CONTROL_INTERROGATE, running});
  // The interrogate handler is asleep in its 100 ms pause between its two reports.
  ASSERT_TRUE(h.clock.WaitForSleepers(1));
  EXPECT_EQ(h.clock.SleepLog(), std::vector<Duration>{100ms});
  h.clock.Advance(100ms);
  // Shutdown yields stop-pending and ends the body, so the handler thread can then be joined.
  h.r.Push({SERVICE_CONTROL_SHUTDOWN, running});
  handler.join();

  EXPECT_EQ(result, (std::pair<bool, uint32_t>{true, 0}));
  EXPECT_EQ(outcomes, (std::vector<std::pair<std::string, bool>>{
                          {"default", false}, {"interrogate", false}, {"shutdown", true}}));
  // Start-pending, running, the interrogate answered twice, stop-pending; the
  // pause produced nothing.
  EXPECT_EQ(h.Drain(), (std::vector<Status>{{SERVICE_START_PENDING, 0, 0, 0},
                                            running,
                                            running,
                                            running,
                                            {SERVICE_STOP_PENDING, 0x5, 0, 6000}}));
}

TEST(Service, EventSourceFailureStopsBeforeTheBody) {
  Harness h;
  bool bodyRan = false;
  myservice svc([&](ServiceWithChannel&) { bodyRan = true; }, h.clock);
  svc.openEventLog = [] { return Error::New("no event source"); };
  EXPECT_EQ(svc.Execute({"Ridover"}, h.r, h.changes), (std::pair<bool, uint32_t>{false, 1}));
  EXPECT_FALSE(bodyRan);
  // Start-pending and running were both reported before the event source failed.
  EXPECT_EQ(h.Drain().size(), 2u);
}

}  // namespace
}  // namespace ridover::operation
