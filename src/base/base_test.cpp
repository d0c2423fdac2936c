/*
 * Unit tests for the base layer: Format's verbs and error markers, Error identity and wrapping,
 * ManualClock and RealClock sleeps, the bounded Channel, the task registry, and Fatal and
 * ExitProcess. The clock tests run a sleeping thread and wait with WaitForSleepers or
 * WaitForSleepCalls until it has reached its wait before calling Advance, so no result depends on
 * real timing. The death tests run Fatal and ExitProcess in a child process and check its exit
 * code and its stderr.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/fatal.hpp"
#include "base/format.hpp"
#include "base/task.hpp"

namespace ridover {
namespace {

// The values are not consecutive, so "%d" printing 7 shows that the enum's underlying value is
// printed, not FormatValue's text.
enum class Color { kRed = 0, kBlue = 7 };
// Found for "%v" of a Color, while "%d" still prints the number.
std::string FormatValue(Color c) { return c == Color::kRed ? "RED" : "BLUE"; }

struct Point {
  int x, y;
};
std::string FormatValue(const Point& p) { return Format("{%d %d}", p.x, p.y); }

// A worked case is "%05d" of -42: the five columns are filled with zeros placed after the sign,
// giving "-0042" rather than "00-42".
TEST(Format, Verbs) {
  const Error err = Error::New("boom");
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("Setting status to %v", "Idle"), "Setting status to Idle"},
      {Format("%d/%d", -3, 42u), "-3/42"},
      {Format("%016x", uint64_t{0xdeadbeef}), "00000000deadbeef"},
      {Format("%016x", uint64_t{0xffffffffffffffff}), "ffffffffffffffff"},
      {Format("%.X", 0x80070005u), "80070005"},
      {Format("%.X", 0x5), "5"},
      {Format("%.X", 0), ""},  // precision 0 prints nothing for zero, as printf does
      {Format("100%%"), "100%"},
      {Format("%v", err), "boom"},
      {Format("%v", Error()), "<nil>"},
      {Format("%v %d", Color::kBlue, Color::kBlue), "BLUE 7"},
      {Format("%d", Color::kRed), "0"},
      {Format("%v", Point{1, 2}), "{1 2}"},
      {Format("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Format("%v %v", true, 2.5), "true 2.5"},
      {Format("%s", std::string("a;b\nc")), "a;b\nc"},
      {Format("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Format("%q", "a\"b"), "\"a\\\"b\""},
      {Format("%x", "AB"), "4142"},
      {Format("%d"), "%!d(MISSING)"},
      {Format("x", 1), "x%!(EXTRA 1)"},
      {Format("%d", "text"), "%!d(text)"},
      {Format("%v", std::optional<int>()), "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Error, IdentityNotText) {
  // Two errors built with the same text are different errors; only a copy of the same value
  // compares equal.
  const Error sentinel = Error::New("client paused");
  const Error same = sentinel;
  const Error lookalike = Error::New("client paused");
  EXPECT_TRUE(sentinel == same);
  EXPECT_FALSE(sentinel == lookalike);
  EXPECT_FALSE(Error());
  EXPECT_TRUE(sentinel);
  // The "%v" of an error argument prints its message inside the new text.
  EXPECT_EQ(NewError("W1:%d:%v", 4, sentinel).Message(), "W1:4:client paused");
  // Fail turns the error into an unexpected, so the Result holds no value and keeps that very
  // error.
  Result<int> r = Fail(sentinel);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error() == sentinel);
}

TEST(Error, WrapsKeepTheirCause) {
  const Error sentinel = Error::New("client paused");
  const Error other = Error::New("other");
  // "%v" wraps keep the first error argument as the cause, through any depth.
  const Error once = NewError("Error sending file %v", sentinel);
  const Error twice = NewError("step %d: %v (after %v)", 3, once, other);
  EXPECT_EQ(twice.Message(), "step 3: Error sending file client paused (after other)");
  EXPECT_TRUE(Is(twice, sentinel));
  EXPECT_TRUE(Is(once, sentinel));
  EXPECT_FALSE(Is(twice, other));
  // Wrapping creates a new identity, so the wrap differs from the sentinel even though Is finds
  // the sentinel inside it.
  EXPECT_FALSE(once == sentinel);
  // Matching text is not enough; only an error passed as a "%v" argument becomes a cause.
  EXPECT_FALSE(Is(NewError("text only %s", "client paused"), sentinel));
  EXPECT_FALSE(Is(Error(), sentinel));
  // An ok target matches only an ok error, and a real error never matches ok.
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_FALSE(Is(sentinel, Error()));
  EXPECT_TRUE(Is(Error::Wrap("explicit", sentinel), sentinel));
}

TEST(Error, SystemErrorsAreOneValuePerCode) {
  // Each errno code maps to a single shared error value, so comparison by identity works across
  // calls.
  EXPECT_TRUE(SystemError(ENOENT) == SystemError(ENOENT));
  EXPECT_FALSE(SystemError(ENOENT) == SystemError(EACCES));
#ifndef _WIN32
  EXPECT_EQ(SystemError(ENOENT).Message(), "No such file or directory");
#else
  // Windows codes carry the system's own texts.
  EXPECT_FALSE(SystemError(ENOENT).Message().empty());
  EXPECT_NE(SystemError(ENOENT).Message(), SystemError(EACCES).Message());
#endif
  EXPECT_TRUE(Is(NewError("open %s: %v", "x", SystemError(ENOENT)), SystemError(ENOENT)));
  EXPECT_FALSE(SystemError(0));
}

TEST(ManualClock, SleepWakesOnlyWhenTimePasses) {
  ManualClock clock;
  const TimePoint start = clock.Now();
  std::atomic<bool> woke{false};
  std::jthread sleeper([&] {
    EXPECT_TRUE(clock.Sleep(std::chrono::seconds(64)));
    woke = true;
  });
  // Waiting first matters because Sleep fixes its deadline on entry; an Advance before that would
  // not count toward the 64 seconds.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // At 63 of 64 seconds the deadline has not passed, so the sleeper must still be counted and not
  // woken.
  clock.Advance(std::chrono::seconds(63));
  EXPECT_EQ(clock.Sleepers(), 1u);
  EXPECT_FALSE(woke);
  clock.Advance(std::chrono::seconds(1));
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.Now() - start, std::chrono::seconds(64));
  EXPECT_EQ(clock.SleepLog(), std::vector<Duration>{std::chrono::seconds(64)});
}

TEST(ManualClock, CountsSleepCallsSoATestCanWaitForTheNextWait) {
  ManualClock clock;
  std::stop_source stop;
  std::atomic<int> woken{0};
  std::jthread ticker([&] {
    while (clock.Sleep(std::chrono::seconds(1), stop.get_token())) ++woken;
  });
  // The first Sleep call shows the ticker has reached its wait.
  ASSERT_TRUE(clock.WaitForSleepCalls(1));
  EXPECT_EQ(clock.SleepCalls(), 1u);
  // Without an Advance no second Sleep call can happen, so this wait runs out after 20 ms.
  EXPECT_FALSE(clock.WaitForSleepCalls(2, std::chrono::milliseconds(20)));  // nothing woke it
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(clock.WaitForSleepCalls(2));
  EXPECT_EQ(woken, 1);  // the wake's work is done once the next Sleep call is counted
  // The ticker waits on this separate stop source, not on the jthread's own token, so it must be
  // stopped here or the jthread's join would never return.
  stop.request_stop();
}

TEST(ManualClock, StopTokenEndsSleep) {
  ManualClock clock;
  std::atomic<int> result{-1};
  Task t("sleeper", [&](std::stop_token st) { result = clock.Sleep(std::chrono::hours(1), st) ? 1 : 0; });
  // The stop is requested only once the task is asleep, so the test covers a stop arriving during
  // the wait.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  t.RequestStop();
  t.Join();
  EXPECT_EQ(result, 0);
}

TEST(RealClock, StopEndsLongSleepAtOnce) {
  std::stop_source src;
  // The stop may fire before or during Sleep; in either case the one-hour sleep ends at once and
  // returns false.
  std::jthread stopper([&] { src.request_stop(); });
  EXPECT_FALSE(RealClock().Sleep(std::chrono::hours(1), src.get_token()));
}

TEST(Channel, CapacityOneBlocksSecondPush) {
  Channel<int> ch(1);
  EXPECT_TRUE(ch.TryPush(1));
  EXPECT_FALSE(ch.TryPush(2));
  std::stop_source src;
  // The second push blocks until the Pop below frees the single slot.
  std::jthread pusher([&] { EXPECT_TRUE(ch.Push(2, src.get_token())); });
  EXPECT_EQ(ch.Pop(), 1);
  pusher.join();
  EXPECT_EQ(ch.Pop(), 2);
  src.request_stop();
  // With the channel empty and stop requested, Pop gives up and returns nullopt instead of
  // blocking.
  EXPECT_EQ(ch.Pop(src.get_token()), std::nullopt);
}

TEST(Task, RegistryListsRunningTasks) {
  std::atomic<bool> ready{false};
  Task t("uploader", [&](std::stop_token st) {
    SetTaskState("waiting");
    ready = true;
    while (!st.stop_requested()) std::this_thread::yield();
  });
  while (!ready) std::this_thread::yield();
  bool found = false;
  for (const auto& info : RunningTasks())
    if (info.name == "uploader") found = info.state == "waiting";
  EXPECT_TRUE(found);
  t.RequestStop();
  t.Join();
  // After Join the task no longer appears in the registry.
  for (const auto& info : RunningTasks()) EXPECT_NE(info.name, "uploader");
}

TEST(Fatal, InsideRequestScopeUnwindsInsteadOfExiting) {
  // With a scope open on this thread, Fatal throws FatalAbort instead of ending the process.
  FatalScope scope;
  try {
    Fatal("Could not save config file.");
    FAIL() << "Fatal returned";
  } catch (const FatalAbort& abort) {
    EXPECT_EQ(abort.message, "Could not save config file.");
  }
}

TEST(FatalDeathTest, OutsideRequestEndsProcess) {
  // Without a scope, Fatal ends the process with code 1.
  EXPECT_EXIT(Fatal("Unrecoverable x"), ::testing::ExitedWithCode(1), "");
}

struct MarksItsEnd {
  // Writes a marker so the death test can tell whether static destructors ran.
  ~MarksItsEnd() { std::fputs("static destructor ran\n", stderr); }
};

// The flusher's line must appear and the destructor's marker must not, which shows ExitProcess
// runs the hook and skips static destruction.
TEST(ExitProcessDeathTest, RunsTheFlushHookAndNoStaticDestructor) {
  EXPECT_EXIT(
      {
        static MarksItsEnd marker;
        (void)marker;
        SetExitFlusher([] { std::fputs("flushed\n", stderr); });
        ExitProcess(3);
      },
      ::testing::ExitedWithCode(3),
      ::testing::AllOf(::testing::HasSubstr("flushed"), ::testing::Not(::testing::HasSubstr("static destructor ran"))));
}

}  // namespace
}  // namespace ridover
