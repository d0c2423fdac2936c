#include "protocol/tracked_connection.hpp"
#include "protocol/stream.hpp"
#include "protocol/testing.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include <google/protobuf/io/coded_stream.h>

namespace ridover::protocol {
namespace {

using namespace std::chrono_literals;

// An in-memory stream: reads come from a script, writes are recorded one per
// call, and a chosen write can fail.
class FakeStream final : public Stream {
 public:
  struct State {
    std::mutex mu;
    std::string input;
    size_t readPos = 0;
    std::vector<std::string> writes;
    int failWrite = -1;  // index of the write call that fails
    int writeCalls = 0;
    std::vector<TimePoint> writeDeadlines;
    std::vector<TimePoint> readDeadlines;
    bool closed = false;
    bool tls = false;
  };
  explicit FakeStream(std::shared_ptr<State> s) : s_(std::move(s)) {}

  Result<size_t> Read(std::span<char> buf) override {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return Fail(Error::New("read on closed fake"));
    if (s_->readPos >= s_->input.size()) return Fail(ErrorEOF);
    // Hand out at most 7000 bytes per call so that callers must loop.
    const size_t n = std::min({buf.size(), s_->input.size() - s_->readPos, size_t{7000}});
    std::copy_n(s_->input.data() + s_->readPos, n, buf.data());
    s_->readPos += n;
    return n;
  }
  Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return Fail(Error::New("write on closed fake"));
    if (s_->writeCalls++ == s_->failWrite) return Fail(Error::New("broken pipe"));
    s_->writes.emplace_back(data);
    return data.size();
  }
  Error Close() override {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    return {};
  }
  std::string LocalAddr() const override { return "127.0.0.1:1000"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2000"; }
  Error SetDeadline(TimePoint t) override { return {}; }
  Error SetReadDeadline(TimePoint t) override {
    std::lock_guard lock(s_->mu);
    s_->readDeadlines.push_back(t);
    return {};
  }
  Error SetWriteDeadline(TimePoint t) override {
    std::lock_guard lock(s_->mu);
    s_->writeDeadlines.push_back(t);
    return {};
  }
  bool IsTLS() const override { return s_->tls; }

 private:
  std::shared_ptr<State> s_;
};

std::string Prefix(uint32_t n) {
  std::string p(4, '\0');
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return p;
}

// A Request whose encoding is exactly `size` bytes.
Request RequestOfSize(size_t size) {
  Request r;
  r.set_msgtype(Request::KEEP_ALIVE);
  r.set_freemsg("");
  size_t pad = size > 8 ? size - 8 : 0;
  r.set_freemsg(std::string(pad, 'p'));
  while (r.ByteSizeLong() > size && pad > 0) r.set_freemsg(std::string(--pad, 'p'));
  while (r.ByteSizeLong() < size) r.set_freemsg(std::string(++pad, 'p'));
  EXPECT_EQ(r.ByteSizeLong(), size);
  return r;
}

std::string ResponseBodyOfSize(size_t size) {
  Response r;
  r.set_responsetype(Response::OK);
  size_t pad = size > 8 ? size - 8 : 0;
  r.set_freemsg(std::string(pad, 'q'));
  while (r.ByteSizeLong() > size && pad > 0) r.set_freemsg(std::string(--pad, 'q'));
  while (r.ByteSizeLong() < size) r.set_freemsg(std::string(++pad, 'q'));
  EXPECT_EQ(r.ByteSizeLong(), size);
  return r.SerializeAsString();
}

struct Fixture {
  ManualClock clock;
  std::shared_ptr<FakeStream::State> state = std::make_shared<FakeStream::State>();
  std::shared_ptr<TrackedConnection> conn;

  Fixture() {
    conn = NewTrackedConn(std::make_unique<FakeStream>(state), clock);
    EXPECT_TRUE(clock.WaitForSleepers(1));  // upKeep is waiting for its first tick
  }
  std::vector<size_t> WriteSizes() {
    std::lock_guard lock(state->mu);
    std::vector<size_t> v;
    for (const auto& w : state->writes) v.push_back(w.size());
    return v;
  }
  // Moves the clock by one budget tick and waits until upKeep has handled it
  // and gone back to sleep. Real time only bounds how long a loaded machine
  // may take to run the task; the protocol's own time is the manual clock.
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      const size_t before = clock.SleepCalls();
      clock.Advance(kBudgetTick);
      ASSERT_TRUE(clock.WaitForSleepCalls(before + 1)) << "upKeep did not come back to sleep";
    }
  }
  // Runs a sender that waits for budget beside upKeep: each step waits until
  // both sleep on the clock (or the sender is done), then moves the clock by
  // one budget tick and waits until both have handled it. Returns the number
  // of ticks it took, or -1 when `done` was not ready after `maxTicks`. The
  // count does not depend on how fast the machine runs the two tasks.
  // `afterTick` runs once both have handled a tick.
  template <class F>
  int DriveSender(F& done, int maxTicks, const std::function<void()>& afterTick = {}) {
    auto ready = [&] { return done.wait_for(0s) == std::future_status::ready; };
    for (int tick = 0; tick <= maxTicks; ++tick) {
      const auto limit = std::chrono::steady_clock::now() + 60s;
      while (!ready() && clock.Sleepers() < 2) {
        if (std::chrono::steady_clock::now() > limit) return -1;
        std::this_thread::sleep_for(100us);
      }
      if (ready()) return tick;
      if (tick == maxTicks) break;
      const size_t before = clock.SleepCalls();
      clock.Advance(kBudgetTick);
      // Both wake; upKeep always sleeps again, the sender unless it is done.
      while (clock.SleepCalls() < before + 2 && !(ready() && clock.SleepCalls() >= before + 1)) {
        if (std::chrono::steady_clock::now() > limit) return -1;
        std::this_thread::sleep_for(100us);
      }
      if (afterTick) afterTick();
    }
    return -1;
  }
  ~Fixture() { conn->Close(); }  // releases a sender still waiting for budget
};

TEST(TrackedConnection, BodyOf51199BytesIsPrefixPlusRemainderInOneWriteWithoutBudgetWait) {
  Fixture f;  // budgets are 0: any budget wait would block until a tick
  EXPECT_FALSE(f.conn->SendMessage(RequestOfSize(51199)));
  EXPECT_EQ(f.WriteSizes(), (std::vector<size_t>{4 + 51199}));
}

// The prefix travels in the frame's first write: the bytes on the wire are the
// prefix and the encoded message, and a frame costs one write per chunk.
TEST(TrackedConnection, PrefixAndFirstChunkGoInOneWriteWithTheSameBytes) {
  for (size_t n : {size_t{10}, kChunkSize - 1, kChunkSize, kChunkSize + 1, 2 * kChunkSize + 10}) {
    Fixture f;
    f.conn->LiftBudgetForTesting(true);
    const Request req = RequestOfSize(n);
    ASSERT_FALSE(f.conn->SendMessage(req)) << n;
    std::string wire;
    {
      std::lock_guard lock(f.state->mu);
      for (const auto& w : f.state->writes) wire += w;
    }
    EXPECT_EQ(wire, Prefix(n) + req.SerializeAsString()) << n;
    const size_t chunks = n / kChunkSize + (n % kChunkSize ? 1 : 0);
    EXPECT_EQ(f.WriteSizes().size(), std::max<size_t>(chunks, 1)) << n;
  }
}

TEST(TrackedConnection, BodyOf51200BytesIsOneFullChunkThenABudgetWait) {
  Fixture f;
  auto done = std::async(std::launch::async, [&] { return f.conn->SendMessage(RequestOfSize(51200)); });
  struct CloseFirst {  // on an early return, free the sender before `done` joins it
    TrackedConnection& c;
    ~CloseFirst() { c.Close(); }
  } closeFirst{*f.conn};
  // The sender waits for budget beside upKeep.
  ASSERT_TRUE(f.clock.WaitForSleepers(2));
  EXPECT_EQ(done.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(f.WriteSizes(), (std::vector<size_t>{4 + 51200}));
  EXPECT_EQ(f.conn->RemainingUpBytes(), -51204);
  // No limit: the first tick puts the budget back to the ceiling. The sender
  // may look before upKeep has refilled it on that tick, and then sees it on
  // the next.
  const int ticks = f.DriveSender(done, 10);
  EXPECT_GE(ticks, 1);
  EXPECT_LE(ticks, 2);
  EXPECT_FALSE(done.get());
  EXPECT_EQ(f.WriteSizes(), (std::vector<size_t>{4 + 51200}));  // no remainder write
  // The write got a fresh 60 s deadline.
  std::lock_guard lock(f.state->mu);
  ASSERT_EQ(f.state->writeDeadlines.size(), 1u);
  EXPECT_EQ(f.state->writeDeadlines[0], TimePoint(std::chrono::seconds(1'700'000'000)) + 60s);
}

// With no limit the budget goes back to 256,000 bytes on every tick, and every
// full chunk after a frame's first one needs a look that found a whole chunk
// of it left: after n ticks at most 1 + 5n full chunks can have gone out,
// however the sender's looks and upKeep's refills fall on the same instant
// of the manual clock. A sender that looks just before the refill sleeps a
// whole tick and spends that budget with the next one, so two ticks always
// carry at least five chunks.
TEST(TrackedConnection, NoLimitHoldsALongFrameToFiveFullChunksPerTick) {
  Fixture f;
  constexpr int kFull = 31;
  auto done = std::async(std::launch::async, [&] { return f.conn->SendMessage(RequestOfSize(kFull * kChunkSize + 100)); });
  struct CloseFirst {
    TrackedConnection& c;
    ~CloseFirst() { c.Close(); }
  } closeFirst{*f.conn};
  auto fullChunks = [&] {
    int n = 0;
    for (size_t size : f.WriteSizes()) n += size == kChunkSize || size == 4 + kChunkSize;
    return n;
  };
  std::vector<int> sent;  // full chunks out after each tick
  const int ticks = f.DriveSender(done, 100, [&] { sent.push_back(fullChunks()); });
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "the frame still waits for budget";
  EXPECT_FALSE(done.get());
  EXPECT_EQ(fullChunks(), kFull);
  EXPECT_EQ(f.WriteSizes().back(), 100u);  // the remainder, after the last full chunk
  for (size_t n = 0; n < sent.size(); ++n) EXPECT_LE(sent[n], 1 + 5 * int(n + 1)) << "after tick " << n + 1;
  // Each of the 31 full chunks, the last one too, is followed by a look that
  // must find a whole chunk of budget before the sender goes on: 31 passing
  // looks at five per tick take 7 ticks when no look comes before its
  // refill, at most twice as many when every other one does.
  EXPECT_GE(ticks, 7);
  EXPECT_LE(ticks, 14);
}

TEST(TrackedConnection, LengthPrefixLimits) {
  struct Case {
    const char* name;
    uint32_t prefix;
    bool accepted;
  } cases[] = {
      {"FF FF FF FF", 0xffffffffu, false},
      {"most negative", 0x80000000u, false},
      {"52428801", 52428801u, false},
      {"52428800", 52428800u, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.conn->LiftBudgetForTesting(true);
    f.state->input = Prefix(c.prefix);
    if (c.accepted) f.state->input += ResponseBodyOfSize(c.prefix);
    Response r;
    Error err = f.conn->ReadMessage(r);
    if (c.accepted) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_EQ(f.conn->Downloaded(), uint64_t{c.prefix} + 4) << c.name;
    } else {
      EXPECT_EQ(err.Message(), "RM:Illegal message length") << c.name;
      EXPECT_EQ(f.conn->Downloaded(), 0u) << c.name;
    }
  }
}

TEST(TrackedConnection, KeepAliveFramesAreSkippedAndNotCounted) {
  Fixture f;
  const std::string body = ResponseBodyOfSize(10);
  f.state->input = Prefix(0) + Prefix(0) + Prefix(0) + Prefix(10) + body;
  Response r;
  ASSERT_FALSE(f.conn->ReadMessage(r));
  EXPECT_EQ(r.responsetype(), Response::OK);
  EXPECT_EQ(r.freemsg().size(), body.size() - 5);
  EXPECT_EQ(f.conn->Downloaded(), 14u);
  // A fresh deadline for every prefix read, the skipped ones included.
  std::lock_guard lock(f.state->mu);
  EXPECT_EQ(f.state->readDeadlines.size(), 5u);
}

TEST(TrackedConnection, ReceiveBufferTakesTheSizeOfEachFrame) {
  // Growing from empty, shrinking and growing again: each body decodes
  // exactly, so nothing of an earlier or larger frame leaks into a message.
  Fixture f;
  f.conn->LiftBudgetForTesting(true);
  const size_t sizes[] = {18, 5, 16, 40, 100000, 31, 52000};
  for (size_t n : sizes) f.state->input += Prefix(n) + ResponseBodyOfSize(n);
  uint64_t want = 0;
  for (size_t n : sizes) {
    Response r;
    Error err = f.conn->ReadMessage(r);
    ASSERT_FALSE(err) << n << ": " << err.Message();
    EXPECT_EQ(r.ByteSizeLong(), n);
    want += n + 4;
    EXPECT_EQ(f.conn->Downloaded(), want);
  }
}

TEST(TrackedConnection, ErrorTexts) {
  const std::string full = ResponseBodyOfSize(60000);
  struct Case {
    const char* name;
    std::function<Error(TrackedConnection&, FakeStream::State&)> run;
    std::string want;
  } cases[] = {
      {"W1", [](auto& c, auto& s) { s.failWrite = 0; return c.SendMessage(RequestOfSize(10)); },
       "SM:W1:10:broken pipe"},
      {"W1 with the first chunk", [](auto& c, auto& s) { s.failWrite = 0; return c.SendMessage(RequestOfSize(60000)); },
       "SM:W1:60000:broken pipe"},
      {"W2", [](auto& c, auto& s) { s.failWrite = 1; return c.SendMessage(RequestOfSize(120000)); },
       "SM:W2:51200/120000:broken pipe"},
      {"W3", [](auto& c, auto& s) { s.failWrite = 1; return c.SendMessage(RequestOfSize(60000)); },
       "SM:W3:60000:broken pipe"},
      {"R1", [](auto& c, auto& s) { Response r; return c.ReadMessage(r); }, "RM:R1::EOF"},
      {"R1 partial prefix",
       [](auto& c, auto& s) { s.input = "\x01\x02"; Response r; return c.ReadMessage(r); },
       "RM:R1::unexpected EOF"},
      {"R2",
       [&](auto& c, auto& s) { s.input = Prefix(60000) + full.substr(0, 100); Response r; return c.ReadMessage(r); },
       "RM:R2:60000:unexpected EOF"},
      {"R3",
       [&](auto& c, auto& s) { s.input = Prefix(60000) + full.substr(0, 51200); Response r; return c.ReadMessage(r); },
       "RM:R3:60000:EOF"},
      {"SRW",
       [](auto& c, auto& s) {
         s.failWrite = 0;
         Request r;
         r.set_msgtype(Request::GET_THROTTLE);
         return c.SendRequest(r).error();
       },
       "SRW:GET_THROTTLE:SM:W1:2:broken pipe"},
      {"SRR",
       [](auto& c, auto& s) {
         s.input = Prefix(0xffffffffu);
         Request r;
         r.set_msgtype(Request::KEEP_ALIVE);
         return c.SendRequest(r).error();
       },
       "SRR:KEEP_ALIVE:RM:Illegal message length"},
      {"closed send",
       [](auto& c, auto& s) { c.Close(); return c.SendMessage(RequestOfSize(10)); }, "SM:Connection is nil"},
      {"closed read", [](auto& c, auto& s) { c.Close(); Response r; return c.ReadMessage(r); },
       "RM:Connection is nil"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.conn->LiftBudgetForTesting(true);
    Error err;
    {
      // The case may set up the script; the lock is not held during the call.
      err = c.run(*f.conn, *f.state);
    }
    EXPECT_EQ(err.Message(), c.want) << c.name;
  }
}

TEST(TrackedConnection, EncodeAndDecodeErrorsAreReturnedUnwrapped) {
  Fixture f;
  Request missingType;  // msgType is required
  Error err = f.conn->SendMessage(missingType);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("msgType"), std::string::npos) << err.Message();
  EXPECT_EQ(err.Message().rfind("SM:", 0), std::string::npos);
  EXPECT_TRUE(f.WriteSizes().empty());  // nothing written

  // A body that is not a Response, then a good one: the buffer is emptied and
  // the next read is clean.
  Response ok;
  ok.set_responsetype(Response::BLOCK_EXISTS);
  ok.set_result(true);
  const std::string good = ok.SerializeAsString();
  f.state->input = Prefix(3) + std::string("\xff\xff\xff", 3) + Prefix(2) + std::string("\x20\x01", 2) +
                   Prefix(good.size()) + good;
  Response r;
  err = f.conn->ReadMessage(r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("RM:", 0), std::string::npos) << err.Message();
  err = f.conn->ReadMessage(r);  // result only, responseType missing
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("responseType"), std::string::npos) << err.Message();
  ASSERT_FALSE(f.conn->ReadMessage(r));
  EXPECT_EQ(r.responsetype(), Response::BLOCK_EXISTS);
  EXPECT_TRUE(r.result());
}

TEST(TrackedConnection, BudgetRefillArithmetic) {
  Fixture f;
  f.conn->SetMaxUpSpeed(1000000);
  EXPECT_EQ(f.conn->MaxUpSpeed(), 1000000u);
  EXPECT_EQ(f.conn->RemainingUpBytes(), 0);
  EXPECT_EQ(f.conn->RemainingDownBytes(), 0);
  const int64_t wantUp[] = {100000, 200000, 256000, 256000};
  for (int64_t want : wantUp) {
    f.Tick();
    EXPECT_EQ(f.conn->RemainingUpBytes(), want);
    EXPECT_EQ(f.conn->RemainingDownBytes(), 256000);  // no download limit: back to the ceiling
  }
  // Spending makes the budget negative; the refill adds a tenth of the limit.
  EXPECT_FALSE(f.conn->SendMessage(RequestOfSize(49996)));  // 50000 bytes with the prefix
  EXPECT_EQ(f.conn->RemainingUpBytes(), 206000);
  f.conn->SetMaxUpSpeed(1005);  // 100.5 per tick rounds down to 100
  f.conn->SetMaxDownSpeed(30);
  EXPECT_EQ(f.conn->RemainingUpBytes(), 0);
  EXPECT_EQ(f.conn->RemainingDownBytes(), 0);
  f.Tick(3);
  EXPECT_EQ(f.conn->RemainingUpBytes(), 300);
  EXPECT_EQ(f.conn->RemainingDownBytes(), 9);
}

// A tick's refill is a tenth of the limit, rounded down, but at least one
// byte, and never more than the ceiling however large the limit.
TEST(TrackedConnection, BudgetRefillOfSmallAndHugeLimits) {
  struct Case {
    uint64_t limit;
    int64_t perTick;
  };
  const Case cases[] = {
      {1, 1},
      {5, 1},
      {9, 1},
      {10, 1},
      {25, 2},
      // 184467440737095517 × 100 wraps to 84 in 64 bits: a tenth of it is 0.
      {184467440737095517ull, kBudgetCeiling},
      {UINT64_MAX, kBudgetCeiling},
  };
  Fixture f;
  for (const Case& c : cases) {
    f.conn->SetMaxUpSpeed(c.limit);
    f.conn->SetMaxDownSpeed(c.limit);
    f.Tick();
    EXPECT_EQ(f.conn->RemainingUpBytes(), c.perTick) << c.limit;
    EXPECT_EQ(f.conn->RemainingDownBytes(), c.perTick) << c.limit;
    f.Tick();
    EXPECT_EQ(f.conn->RemainingUpBytes(), std::min(2 * c.perTick, kBudgetCeiling)) << c.limit;
  }
}

// A hostile or mistaken limit of a few bytes per second would hold a frame
// (and every request queued behind it, the keep-alive that could lift the
// limit among them) for hours: each chunk waits for budget at most
// kMaxBudgetWait, and the next request then goes through.
TEST(TrackedConnection, AFrameUnderATinyLimitWaitsABoundedTimePerChunk) {
  Fixture f;
  f.conn->SetMaxUpSpeed(5);
  {
    std::lock_guard lock(f.state->mu);
    const std::string reply = ResponseBodyOfSize(20);
    f.state->input = Prefix(20) + reply + Prefix(20) + reply;
  }
  const TimePoint start = f.clock.Now();
  auto done = std::async(std::launch::async, [&] { return f.conn->SendRequest(RequestOfSize(2 * kChunkSize + 10)); });
  struct CloseFirst {
    TrackedConnection& c;
    ~CloseFirst() { c.Close(); }
  } closeFirst{*f.conn};
  const int perChunk = static_cast<int>(kMaxBudgetWait / kBudgetTick);
  EXPECT_EQ(f.DriveSender(done, 2 * perChunk + 5), 2 * perChunk);
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "the frame still waits for budget";
  EXPECT_TRUE(done.get());
  EXPECT_EQ(f.clock.Now() - start, 2 * kMaxBudgetWait);
  EXPECT_EQ(f.WriteSizes(), (std::vector<size_t>{4 + kChunkSize, kChunkSize, 10}));
  // The keep-alive behind it has no full chunk and goes at once.
  Request keepAlive;
  keepAlive.set_msgtype(Request::KEEP_ALIVE);
  auto reply = f.conn->SendRequest(keepAlive);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(f.WriteSizes().size(), 4u);
}

TEST(TrackedConnection, SpeedRingsOnTheManualClock) {
  Fixture f;
  f.conn->LiftBudgetForTesting(true);
  EXPECT_FALSE(f.conn->SendMessage(RequestOfSize(796)));  // T = 800 bytes uploaded
  f.state->input = Prefix(396) + ResponseBodyOfSize(396);
  Response r;
  ASSERT_FALSE(f.conn->ReadMessage(r));  // 400 bytes downloaded
  for (int second = 1; second <= 8; ++second) {
    f.Tick(10);
    // Until the ring wraps its oldest entry is 0, so the speed is T / 8;
    // at the eighth tick the oldest entry is the first total and the speed is 0.
    const uint64_t wantUp = second < 8 ? 100 : 0;
    const uint64_t wantDown = second < 8 ? 50 : 0;
    EXPECT_EQ(f.conn->UpSpeed(), wantUp) << "second " << second;
    EXPECT_EQ(f.conn->DownSpeed(), wantDown) << "second " << second;
  }
}

TEST(TrackedConnection, KeepAliveWritesEmptyFramesUntilTheNextSend) {
  Fixture f;
  f.conn->LiftBudgetForTesting(true);
  f.conn->StartKeepAlive();
  f.Tick(30);  // three seconds
  std::vector<size_t> sizes = f.WriteSizes();
  ASSERT_EQ(sizes.size(), 3u);
  {
    std::lock_guard lock(f.state->mu);
    for (const auto& w : f.state->writes) EXPECT_EQ(w, std::string(4, '\0'));
  }
  EXPECT_FALSE(f.conn->SendMessage(RequestOfSize(10)));  // ends keep-alive
  f.Tick(30);
  EXPECT_EQ(f.WriteSizes(), (std::vector<size_t>{4, 4, 4, 4 + 10}));
  f.Tick(10);
  EXPECT_EQ(f.conn->UpSpeed(), 14u / 8);  // keep-alive frames are not counted
}

// A clock with no monotonic reading of its own, whose Now() is set back (by
// hand, by NTP, after a resume): the timers must go on at their periods rather
// than wait out the step.
class SteppedClock final : public Clock {
 public:
  TimePoint Now() const override { return manual.Now() - std::chrono::seconds(secondsBack.load()); }
  bool Sleep(Duration d, std::stop_token stop) override { return manual.Sleep(d, stop); }
  ManualClock manual;
  std::atomic<int64_t> secondsBack{0};
};

// The real clock's shape: the wall clock can be set, the monotonic reading
// only runs forward.
class SettableWallClock final : public Clock {
 public:
  TimePoint Now() const override { return manual.Now() - std::chrono::seconds(secondsBack.load()); }
  TimePoint Monotonic() const override { return manual.Now(); }
  bool Sleep(Duration d, std::stop_token stop) override { return manual.Sleep(d, stop); }
  ManualClock manual;
  std::atomic<int64_t> secondsBack{0};
};

TEST(Stream, ReadDeadlineHoldsWhenTheWallClockIsSetBack) {
  SettableWallClock clock;
  auto listener = Listener::Listen("127.0.0.1", "0");
  ASSERT_TRUE(listener) << listener.error().Message();
  auto client = DialTCP("127.0.0.1", (*listener)->Port(), 5s, clock);
  ASSERT_TRUE(client) << client.error().Message();
  auto server = (*listener)->Accept();  // accepted, never written to
  ASSERT_TRUE(server) << server.error().Message();
  ASSERT_FALSE((*client)->SetReadDeadline(clock.Now() + 60s));
  clock.secondsBack = 3600;
  auto read = std::async(std::launch::async, [&] {
    char buf[16];
    return (*client)->Read(buf);
  });
  const int seconds = testing::AdvanceWhileWaiting(clock.manual, 1s, 120,
                                                   [&] { return read.wait_for(0s) == std::future_status::ready; });
  (*client)->Close();
  auto result = read.get();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Message().find(ErrorTimeout.Message()), std::string::npos) << result.error().Message();
  EXPECT_GE(seconds, 60);
  EXPECT_LE(seconds, 61);
}

TEST(TrackedConnection, TimersKeepTheirPeriodWhenTheClockIsSetBack) {
  SteppedClock clock;
  auto state = std::make_shared<FakeStream::State>();
  auto conn = NewTrackedConn(std::make_unique<FakeStream>(state), clock);
  struct CloseFirst {
    TrackedConnection& c;
    ~CloseFirst() { c.Close(); }
  } closeFirst{*conn};
  ASSERT_TRUE(clock.manual.WaitForSleepers(1));
  conn->SetMaxUpSpeed(1000000);
  conn->StartKeepAlive();
  EXPECT_FALSE(conn->SendMessage(RequestOfSize(796)));  // 800 bytes up; ends keep-alive
  conn->StartKeepAlive();
  clock.secondsBack = 3600;
  for (int i = 0; i < 30; ++i) {  // three seconds of waiting
    const size_t before = clock.manual.SleepLog().size();
    clock.manual.Advance(kBudgetTick);
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (clock.manual.SleepLog().size() == before && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(100us);
    ASSERT_GT(clock.manual.SleepLog().size(), before) << "upKeep did not come back to sleep";
  }
  EXPECT_EQ(conn->RemainingUpBytes(), kBudgetCeiling);
  EXPECT_EQ(conn->RemainingDownBytes(), kBudgetCeiling);
  EXPECT_EQ(conn->UpSpeed(), 100u);
  {
    // The message (one write), then a keep-alive frame each second (at
    // least two in three seconds).
    std::lock_guard lock(state->mu);
    ASSERT_GE(state->writes.size(), 3u);
    for (size_t i = 1; i < state->writes.size(); ++i) EXPECT_EQ(state->writes[i], std::string(4, '\0'));
  }
  // No sleep after the step is longer than the longest period.
  const auto log = clock.manual.SleepLog();
  for (const auto& d : log) EXPECT_LE(d, kSpeedTick);
}

TEST(TrackedConnection, CloseIsIdempotentAndGetIP) {
  Fixture f;
  EXPECT_EQ(f.conn->GetIP(), "UNKNOWN_IP");  // not TLS
  f.state->tls = true;
  EXPECT_EQ(f.conn->GetIP(), "127.0.0.1:2000");
  f.conn->StartKeepAlive();
  EXPECT_FALSE(f.conn->Close());
  EXPECT_FALSE(f.conn->Close());
  EXPECT_TRUE(f.state->closed);
  EXPECT_EQ(f.conn->GetIP(), "UNKNOWN_IP");
  char b[1];
  EXPECT_EQ(f.conn->Read(b).error(), ErrorNilConnection);
  EXPECT_EQ(f.conn->SetWriteDeadline(TimePoint{}), ErrorNilConnection);
}

TEST(TrackedConnection, CloseReleasesASenderWaitingForBudget) {
  Fixture f;
  auto done = std::async(std::launch::async, [&] { return f.conn->SendMessage(RequestOfSize(200000)); });
  struct CloseFirst {
    TrackedConnection& c;
    ~CloseFirst() { c.Close(); }
  } closeFirst{*f.conn};
  ASSERT_TRUE(f.clock.WaitForSleepers(2));
  f.conn->Close();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get().Message(), "SM:W2:51200/200000:write on closed fake");
}

// Walks the top-level fields of an encoding: (field number, wire type).
std::vector<std::pair<int, int>> WireFields(const std::string& wire) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(wire.data()),
                                            static_cast<int>(wire.size()));
  std::vector<std::pair<int, int>> out;
  while (uint32_t tag = in.ReadTag()) {
    const int number = static_cast<int>(tag >> 3);
    const int type = static_cast<int>(tag & 7);
    out.emplace_back(number, type);
    if (type == 0) {
      uint64_t v;
      EXPECT_TRUE(in.ReadVarint64(&v));
    } else if (type == 2) {
      uint32_t len;
      EXPECT_TRUE(in.ReadVarint32(&len));
      EXPECT_TRUE(in.Skip(static_cast<int>(len)));
    } else {
      ADD_FAILURE() << "unexpected wire type " << type;
      break;
    }
  }
  return out;
}

TEST(TrackedConnection, AgentRequestsOnTheWire) {
  auto fileVersion = [](const char* hash, bool file) {
    FileVersion fv;
    fv.set_path("docs/a.txt");
    fv.set_repoid("repo-1");
    if (file) fv.add_blocks(std::string(64, 'a'));
    fv.set_prevversion(0);
    fv.set_size(file ? 5 : 0);
    fv.set_type(file ? 1 : 0);
    fv.set_hash(hash);
    return fv;
  };
  struct Case {
    Request req;
    std::vector<std::pair<int, int>> fields;
    std::function<void(const Request&)> check;
  };
  std::vector<Case> cases;
  {
    Request r;
    r.set_msgtype(Request::AUTH);
    r.set_authtoken("tok");
    cases.push_back({r, {{1, 0}, {2, 2}}, [](const Request& d) { EXPECT_EQ(d.authtoken(), "tok"); }});
  }
  {
    Request r;
    r.set_msgtype(Request::LOGIN);
    r.mutable_logininformation()->set_login("ana");
    r.mutable_logininformation()->set_password("pw");
    cases.push_back({r, {{1, 0}, {5, 2}}, [](const Request& d) {
                       EXPECT_EQ(d.logininformation().login(), "ana");
                       EXPECT_EQ(d.logininformation().password(), "pw");
                     }});
  }
  {
    Request r;
    r.set_msgtype(Request::CREATE_REPOSITORY);
    r.mutable_repository()->set_name("Docs");
    r.mutable_repository()->set_id("");
    cases.push_back({r, {{1, 0}, {6, 2}}, [](const Request& d) {
                       EXPECT_EQ(d.repository().name(), "Docs");
                       EXPECT_TRUE(d.repository().has_id());  // present and empty
                       EXPECT_EQ(d.repository().id(), "");
                     }});
  }
  {
    Request r;
    r.set_msgtype(Request::KEEP_ALIVE);
    r.set_confighash("0123456789abcdef0123456789abcdef");
    cases.push_back({r, {{1, 0}, {9, 2}}, [](const Request& d) { EXPECT_EQ(d.confighash().size(), 32u); }});
  }
  for (auto t : {Request::GET_THROTTLE, Request::OFFER_TUNNEL}) {
    Request r;
    r.set_msgtype(t);
    cases.push_back({r, {{1, 0}}, [](const Request& d) { EXPECT_FALSE(d.has_block()); }});
  }
  {
    Request r;
    r.set_msgtype(Request::BLOCK_EXISTS);
    r.mutable_block()->set_hash(std::string(64, 'b'));
    cases.push_back({r, {{1, 0}, {7, 2}}, [](const Request& d) {
                       EXPECT_EQ(d.block().hash(), std::string(64, 'b'));
                       EXPECT_FALSE(d.block().has_content());
                     }});
  }
  {
    Request r;
    r.set_msgtype(Request::SEND_BLOCK);
    r.mutable_block()->set_hash(std::string(64, 'c'));
    r.mutable_block()->set_content("hello");
    r.mutable_block()->set_length(5);
    cases.push_back({r, {{1, 0}, {7, 2}}, [](const Request& d) {
                       EXPECT_EQ(d.block().content(), "hello");
                       EXPECT_EQ(d.block().length(), 5u);
                     }});
  }
  {
    Request r;
    r.set_msgtype(Request::PRESEND_FILE);
    *r.mutable_fileversion() = fileVersion("tempHash", false);
    cases.push_back({r, {{1, 0}, {8, 2}}, [](const Request& d) { EXPECT_EQ(d.fileversion().hash(), "tempHash"); }});
  }
  {
    Request r;
    r.set_msgtype(Request::SEND_FILE);
    *r.mutable_fileversion() = fileVersion("0123456789abcdef0123456789abcdef", true);
    cases.push_back({r, {{1, 0}, {8, 2}}, [](const Request& d) {
                       EXPECT_EQ(d.fileversion().blocks_size(), 1);
                       EXPECT_EQ(d.fileversion().type(), 1u);
                       EXPECT_EQ(d.fileversion().size(), 5u);
                       EXPECT_TRUE(d.fileversion().has_prevversion());
                     }});
  }
  {
    Request r;
    r.set_msgtype(Request::REMOVE_FILE);
    *r.mutable_fileversion() = fileVersion("", false);
    cases.push_back({r, {{1, 0}, {8, 2}}, [](const Request& d) {
                       EXPECT_EQ(d.fileversion().path(), "docs/a.txt");
                       EXPECT_EQ(d.fileversion().repoid(), "repo-1");
                     }});
  }

  for (const auto& c : cases) {
    Fixture f;
    f.conn->LiftBudgetForTesting(true);
    ASSERT_FALSE(f.conn->SendMessage(c.req));
    std::string wire;
    {
      std::lock_guard lock(f.state->mu);
      for (const auto& w : f.state->writes) wire += w;
    }
    ASSERT_GE(wire.size(), 4u);
    const std::string body = wire.substr(4);
    EXPECT_EQ(wire.substr(0, 4), Prefix(body.size()));
    EXPECT_EQ(WireFields(body), c.fields) << CompactText(c.req);
    Request decoded;
    ASSERT_TRUE(decoded.ParseFromString(body));
    EXPECT_EQ(decoded.msgtype(), c.req.msgtype());
    c.check(decoded);
  }
}

}  // namespace
}  // namespace ridover::protocol
