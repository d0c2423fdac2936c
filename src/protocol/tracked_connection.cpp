#include "protocol/tracked_connection.hpp"

#include <algorithm>

#include "base/format.hpp"
#include "utils/circularBuffer/circularBuffer.hpp"

namespace ridover::protocol {
namespace {

const Error errShortWrite = Error::New("short write");
const Error errUnexpectedEOF = Error::New("unexpected EOF");

// The empty frame written while keep-alive is on.
constexpr char keepSignal[4] = {0, 0, 0, 0};

constexpr size_t kKeepEncodeBuffer = 8 << 20;

// Reads exactly buf.size() bytes: ErrorEOF when the stream ends before the
// first byte, "unexpected EOF" when it ends part-way.
Error readFull(Stream& s, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = s.Read(buf.subspan(got));
    if (!n) {
      if (n.error() == ErrorEOF && got > 0) return errUnexpectedEOF;
      return n.error();
    }
    got += *n;
  }
  return {};
}

Error writeAll(Stream& s, std::string_view data) {
  auto n = s.Write(data);
  if (!n) return n.error();
  if (*n != data.size()) return errShortWrite;
  return {};
}

}  // namespace

TrackedConnection::TrackedConnection(std::unique_ptr<Stream> conn, Clock& clock)
    : clock_(clock), conn_(std::move(conn)) {}

TrackedConnection::~TrackedConnection() {
  Close();
  upKeepTask_.RequestStop();
  upKeepTask_.Join();
}

std::shared_ptr<TrackedConnection> NewTrackedConn(std::unique_ptr<Stream> conn, Clock& clock) {
  auto tc = std::make_shared<TrackedConnection>(std::move(conn), clock);
  {
    std::lock_guard lock(tc->mu_);
    tc->upKeepRunning_ = true;
  }
  TrackedConnection* self = tc.get();
  tc->upKeepTask_ = Task("upKeep", [self](std::stop_token stop) { self->upKeep(stop); });
  return tc;
}

std::shared_ptr<Stream> TrackedConnection::stream() const {
  std::lock_guard lock(mu_);
  return conn_;
}

void TrackedConnection::sentBytes(uint64_t n) {
  uploaded_.fetch_add(n);
  remainingUpBytes_.fetch_sub(static_cast<int64_t>(n));
}

void TrackedConnection::recvBytes(uint64_t n) {
  downloaded_.fetch_add(n);
  remainingDownBytes_.fetch_sub(static_cast<int64_t>(n));
}

void TrackedConnection::waitBudget(std::atomic<int64_t>& budget) {
  // Once the connection is closed nothing refills the budget any more, so the
  // wait ends there and the next write or read reports the closed stream.
  const std::stop_token closing = closing_.get_token();
  const TimePoint start = clock_.Monotonic();
  while (!budgetLifted_.load() && budget.load() < static_cast<int64_t>(kChunkSize)) {
    if (clock_.Monotonic() - start >= kMaxBudgetWait) return;
    if (!clock_.Sleep(kBudgetTick, closing)) return;
  }
}

namespace {

// One budget tick's share of a limit of `maxBps` bytes per second: a tenth,
// rounded down, but at least one byte, so that a small limit still lets bytes
// through; the refill is capped at the ceiling, so a huge limit cannot wrap
// the arithmetic or the budget.
int64_t refillPerTick(uint64_t maxBps) {
  if (maxBps == 0) return 0;
  const uint64_t tenth = maxBps / 10;  // = maxBps * 100 / 1000 without the overflow
  return static_cast<int64_t>(std::clamp<uint64_t>(tenth, 1, kBudgetCeiling));
}

}  // namespace

Error TrackedConnection::sendBytes(std::string& frame) {
  const std::shared_ptr<Stream> c = stream();
  if (!c) return ErrorNilConnection;
  const std::string_view body = std::string_view(frame).substr(4);
  const auto L = static_cast<int64_t>(body.size());
  const auto len = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((len >> (8 * i)) & 0xff);

  // The prefix goes out in one write with the first chunk (or with the
  // whole body when it is shorter than a chunk): the same bytes, one system
  // call fewer, and the peer never sees a prefix alone. A failure of that
  // write is the prefix's.
  const size_t full = body.size() / kChunkSize;
  const size_t rest = body.size() % kChunkSize;
  const size_t first = full > 0 ? kChunkSize : rest;
  c->SetWriteDeadline(clock_.Now() + kIODeadline);
  if (Error err = writeAll(*c, std::string_view(frame).substr(0, 4 + first))) return NewError("W1:%d:%v", L, err);
  sentBytes(4 + first);
  if (full == 0) return {};
  waitBudget(remainingUpBytes_);

  for (size_t k = 1; k < full; ++k) {
    const size_t start = k * kChunkSize;
    c->SetWriteDeadline(clock_.Now() + kIODeadline);
    if (Error err = writeAll(*c, body.substr(start, kChunkSize)))
      return NewError("W2:%d/%d:%v", static_cast<int64_t>(start), L, err);
    sentBytes(kChunkSize);
    waitBudget(remainingUpBytes_);
  }

  if (rest > 0) {
    c->SetWriteDeadline(clock_.Now() + kIODeadline);
    if (Error err = writeAll(*c, body.substr(full * kChunkSize))) return NewError("W3:%d:%v", L, err);
    sentBytes(rest);
  }
  return {};
}

Error TrackedConnection::readBytes() {
  const std::shared_ptr<Stream> c = stream();
  if (!c) return ErrorNilConnection;

  int32_t L = 0;
  for (;;) {
    c->SetReadDeadline(clock_.Now() + kIODeadline);
    if (Error err = readFull(*c, std::span<char>(bLen_, 4))) return NewError("R1::%v", err);
    uint32_t raw = 0;
    for (int i = 0; i < 4; ++i) raw |= static_cast<uint32_t>(static_cast<unsigned char>(bLen_[i])) << (8 * i);
    L = static_cast<int32_t>(raw);
    if (L < 0 || L > kMaxMessageLength) return ErrorMessageLength;
    if (L > 0) break;
    // A keep-alive frame: nothing to count, read the next prefix.
  }
  recvBytes(4);

  // The body is read straight into the buffer without zero-filling it first.
  // The callback returns the frame length itself: when the string has to
  // grow, GCC 12 passes it the new capacity instead of the asked size.
  const auto frameLength = static_cast<size_t>(L);
  buf_.resize_and_overwrite(frameLength, [frameLength](char*, size_t) { return frameLength; });
  const size_t full = static_cast<size_t>(L) / kChunkSize;
  for (size_t k = 0; k < full; ++k) {
    c->SetReadDeadline(clock_.Now() + kIODeadline);
    if (Error err = readFull(*c, std::span<char>(buf_.data() + k * kChunkSize, kChunkSize)))
      return NewError("R2:%d:%v", L, err);
    recvBytes(kChunkSize);
    waitBudget(remainingDownBytes_);
  }
  const size_t rest = static_cast<size_t>(L) % kChunkSize;
  if (rest > 0) {
    c->SetReadDeadline(clock_.Now() + kIODeadline);
    if (Error err = readFull(*c, std::span<char>(buf_.data() + full * kChunkSize, rest)))
      return NewError("R3:%d:%v", L, err);
    recvBytes(rest);
  }
  return {};
}

Error TrackedConnection::SendMessage(const google::protobuf::MessageLite& message) {
  bool wasKeeping;
  {
    std::lock_guard lock(mu_);
    wasKeeping = keepingAlive_;
    keepingAlive_ = false;
  }
  if (wasKeeping) signalKeep();
  if (!message.IsInitialized())
    return NewError("proto: required field not set: %s", message.InitializationErrorString());
  // Encoded behind room for the length prefix, so the frame is one string.
  body_.assign(4, '\0');
  if (!message.AppendToString(&body_)) return NewError("proto: cannot encode %s", message.GetTypeName());
  Error err = sendBytes(body_);
  // Blocks of the usual sizes reuse the encode buffer; a rare huge message
  // does not pin its memory for the life of the connection.
  if (body_.capacity() > kKeepEncodeBuffer) std::string().swap(body_);
  if (err) return NewError("SM:%v", err);
  return {};
}

Error TrackedConnection::ReadMessage(google::protobuf::MessageLite& message) {
  if (Error err = readBytes()) {
    buf_.clear();
    return NewError("RM:%v", err);
  }
  Error decodeErr;
  message.Clear();
  if (!message.ParsePartialFromString(buf_)) {
    decodeErr = NewError("proto: cannot parse invalid wire-format data for %s", message.GetTypeName());
  } else if (!message.IsInitialized()) {
    decodeErr = NewError("proto: required field not set: %s", message.InitializationErrorString());
  }
  buf_.clear();
  return decodeErr;
}

Result<Response> TrackedConnection::SendRequest(const Request& request) {
  if (Error err = SendMessage(request)) return Fail(NewError("SRW:%v:%v", GetMsgType(request), err));
  Response response;
  if (Error err = ReadMessage(response)) return Fail(NewError("SRR:%v:%v", GetMsgType(request), err));
  return response;
}

void TrackedConnection::signalKeep() {
  std::unique_lock lock(mu_);
  const uint64_t mine = ++keepSignals_;
  wake_.request_stop();
  // Like an unbuffered channel: return once upKeep has taken the signal (or
  // has ended, in which case nobody will).
  cv_.wait(lock, [&] { return keepTaken_ >= mine || !upKeepRunning_; });
}

void TrackedConnection::StartKeepAlive() {
  {
    std::lock_guard lock(mu_);
    keepingAlive_ = true;
  }
  signalKeep();
}

Error TrackedConnection::Close() {
  std::shared_ptr<Stream> c;
  {
    std::lock_guard lock(mu_);
    if (!conn_) return {};
    c = std::move(conn_);
    conn_.reset();
    keepingAlive_ = false;
    ++keepSignals_;
    wake_.request_stop();
  }
  // The stream is closed before a sender waiting for budget is let go, so
  // that its next write fails instead of going out unpaced.
  c->Close();  // its error does not matter: the connection is gone either way
  closing_.request_stop();
  cv_.notify_all();
  return {};
}

void TrackedConnection::SetMaxUpSpeed(uint64_t v) {
  maxUpSpeed_.store(v);
  remainingUpBytes_.store(0);
  remainingDownBytes_.store(0);
}

void TrackedConnection::SetMaxDownSpeed(uint64_t v) {
  maxDownSpeed_.store(v);
  remainingUpBytes_.store(0);
  remainingDownBytes_.store(0);
}

std::string TrackedConnection::GetIP() const {
  const auto c = stream();
  if (!c || !c->IsTLS()) return "UNKNOWN_IP";
  return c->RemoteAddr();
}

Result<size_t> TrackedConnection::Read(std::span<char> buf) {
  const auto c = stream();
  if (!c) return Fail(ErrorNilConnection);
  return c->Read(buf);
}
Result<size_t> TrackedConnection::Write(std::string_view data) {
  const auto c = stream();
  if (!c) return Fail(ErrorNilConnection);
  return c->Write(data);
}
std::string TrackedConnection::LocalAddr() const {
  const auto c = stream();
  return c ? c->LocalAddr() : "";
}
std::string TrackedConnection::RemoteAddr() const {
  const auto c = stream();
  return c ? c->RemoteAddr() : "";
}
Error TrackedConnection::SetDeadline(TimePoint t) {
  const auto c = stream();
  return c ? c->SetDeadline(t) : ErrorNilConnection;
}
Error TrackedConnection::SetReadDeadline(TimePoint t) {
  const auto c = stream();
  return c ? c->SetReadDeadline(t) : ErrorNilConnection;
}
Error TrackedConnection::SetWriteDeadline(TimePoint t) {
  const auto c = stream();
  return c ? c->SetWriteDeadline(t) : ErrorNilConnection;
}

void TrackedConnection::upKeep(std::stop_token stop) {
  circularBuffer::Buffer downRing(kSpeedRingSize);
  circularBuffer::Buffer upRing(kSpeedRingSize);
  // Timers run on the monotonic reading, so setting the wall clock moves none.
  TimePoint now = clock_.Monotonic();
  TimePoint nextSpeed = now + kSpeedTick;
  TimePoint nextBudget = now + kBudgetTick;
  bool keepTimer = false;  // the keep-alive timer runs
  TimePoint nextKeep = now;

  // Like a ticker: one event however late, the next on the period's grid.
  auto advance = [](TimePoint& next, Duration period, TimePoint at) {
    do next += period;
    while (next <= at);
  };

  for (;;) {
    std::stop_source wake;
    std::shared_ptr<Stream> c;
    {
      std::lock_guard lock(mu_);
      if (!conn_ || stop.stop_requested()) break;
      c = conn_;
      // Signals first, so that a keep-alive switched off is never written
      // after the sender was told it may go on.
      if (keepTaken_ < keepSignals_) {
        keepTaken_ = keepSignals_;
        // Stopping the timer also drops a tick that was already due.
        keepTimer = keepingAlive_;
        if (keepTimer) nextKeep = clock_.Monotonic() + kKeepAliveTick;
        cv_.notify_all();
      }
      wake_ = wake;
    }

    now = clock_.Monotonic();
    // A clock that is set back (a test clock, or one without a monotonic
    // reading) would leave every timer a whole step ahead, and the budgets,
    // the speeds and the keep-alive frames would stop until it caught up. No
    // timer is ever more than one period away: one further away starts again
    // from now.
    auto rewind = [&now](TimePoint& next, Duration period) {
      if (next - now > period) next = now + period;
    };
    rewind(nextSpeed, kSpeedTick);
    rewind(nextBudget, kBudgetTick);
    if (keepTimer) rewind(nextKeep, kKeepAliveTick);
    if (now >= nextSpeed) {
      const uint64_t down = downloaded_.load();
      const uint64_t up = uploaded_.load();
      downRing.Push(down);
      upRing.Push(up);
      downSpeed_.store((down - downRing.Head()) / kSpeedRingSize);
      upSpeed_.store((up - upRing.Head()) / kSpeedRingSize);
      advance(nextSpeed, kSpeedTick, now);
    }
    if (now >= nextBudget) {
      const int64_t refreshUp = refillPerTick(maxUpSpeed_.load());
      const int64_t refreshDown = refillPerTick(maxDownSpeed_.load());
      if (maxUpSpeed_.load() == 0) remainingUpBytes_.store(kBudgetCeiling);
      if (maxDownSpeed_.load() == 0) remainingDownBytes_.store(kBudgetCeiling);
      remainingUpBytes_.fetch_add(refreshUp);
      remainingDownBytes_.fetch_add(refreshDown);
      if (remainingUpBytes_.load() > kBudgetCeiling) remainingUpBytes_.store(kBudgetCeiling);
      if (remainingDownBytes_.load() > kBudgetCeiling) remainingDownBytes_.store(kBudgetCeiling);
      advance(nextBudget, kBudgetTick, now);
    }
    if (keepTimer && now >= nextKeep) {
      // Straight to the stream: not counted, not throttled, result ignored.
      // Its own deadline keeps an unread peer from stalling this task for
      // longer than a framed write could.
      c->SetWriteDeadline(clock_.Now() + kIODeadline);
      (void)c->Write(std::string_view(keepSignal, sizeof keepSignal));
      advance(nextKeep, kKeepAliveTick, now);
    }
    c.reset();

    TimePoint next = std::min(nextSpeed, nextBudget);
    if (keepTimer) next = std::min(next, nextKeep);
    std::stop_callback onStop(stop, [&wake] { wake.request_stop(); });
    clock_.Sleep(next - now, wake.get_token());
  }

  std::lock_guard lock(mu_);
  upKeepRunning_ = false;
  cv_.notify_all();
}

}  // namespace ridover::protocol
