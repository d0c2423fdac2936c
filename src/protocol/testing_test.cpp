// The in-memory stream the server-link tests stand on must behave like the
// socket it replaces, or those tests prove nothing about the product.
#include "protocol/testing.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <thread>

namespace ridover::protocol::testing {
namespace {

using namespace std::chrono_literals;

std::string ReadAll(Stream& s) {
  std::string out;
  char buf[3];  // small on purpose: reads come back in pieces
  for (;;) {
    auto n = s.Read(buf);
    if (!n) {
      EXPECT_TRUE(n.error() == ErrorEOF) << n.error().Message();
      return out;
    }
    out.append(buf, *n);
  }
}

TEST(PipeTest, BytesCrossInBothDirectionsAndTheReaderSeesEOFAfterTheRest) {
  auto [a, b] = Pipe();
  ASSERT_EQ(a->Write("hello").value_or(0), 5u);
  ASSERT_EQ(b->Write("back").value_or(0), 4u);
  char buf[16];
  auto n = a->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "back");
  ASSERT_TRUE(a->Write(" world").has_value());
  a->Close();
  EXPECT_EQ(ReadAll(*b), "hello world");
  // The closed end cannot be used; the other cannot write to it.
  auto r = a->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrorClosed)) << r.error().Message();
  auto w = b->Write("x");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(Is(w.error(), SystemError(EPIPE))) << w.error().Message();
}

TEST(PipeTest, AWriterWaitsForRoomAndEverythingArrivesInOrder) {
  auto [a, b] = Pipe(RealClock(), 7);
  std::string sent;
  for (int i = 0; i < 500; ++i) sent += static_cast<char>('a' + i % 26);
  auto writer = std::async(std::launch::async, [&, &a = a] {
    auto n = a->Write(sent);
    a->Close();
    return n.value_or(0);
  });
  EXPECT_EQ(ReadAll(*b), sent);
  EXPECT_EQ(writer.get(), sent.size());
}

// Close of an end wakes its own blocked operation, as shutdown does for a
// socket; a blocked read also ends when the other side goes.
TEST(PipeTest, CloseWakesABlockedRead) {
  for (bool closeOwn : {true, false}) {
    auto [a, b] = Pipe();
    auto read = std::async(std::launch::async, [&a = a] {
      char buf[4];
      return a->Read(buf);
    });
    std::this_thread::sleep_for(10ms);  // let the read block (it is woken either way)
    (closeOwn ? a : b)->Close();
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready) << closeOwn;
    auto r = read.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(closeOwn ? Is(r.error(), ErrorClosed) : r.error() == ErrorEOF) << r.error().Message();
  }
}

// Deadlines run on the injected clock: a read with nothing to read and a write
// with no room both give up when the manual clock passes the deadline, and not
// before.
TEST(PipeTest, DeadlinesPassOnTheInjectedClock) {
  for (bool reading : {true, false}) {
    ManualClock clock;
    auto [a, b] = Pipe(clock, 4);
    if (!reading) {
      ASSERT_TRUE(a->Write("full").has_value());
    }
    if (reading) {
      a->SetReadDeadline(clock.Now() + 60s);
    } else {
      a->SetWriteDeadline(clock.Now() + 60s);
    }
    auto op = std::async(std::launch::async, [&, &a = a]() -> Error {
      char buf[4];
      if (reading) {
        auto r = a->Read(buf);
        return r ? Error() : r.error();
      }
      auto w = a->Write("more");
      return w ? Error() : w.error();
    });
    clock.Advance(59s);
    EXPECT_EQ(op.wait_for(50ms), std::future_status::timeout) << "gave up before the deadline";
    clock.Advance(1s);
    ASSERT_EQ(op.wait_for(10s), std::future_status::ready);
    const Error err = op.get();
    EXPECT_TRUE(Is(err, ErrorTimeout)) << err.Message();
  }
}

}  // namespace
}  // namespace ridover::protocol::testing
