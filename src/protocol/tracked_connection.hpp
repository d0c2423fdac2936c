#pragma once
// A framed, counted and throttled connection to the backup server.
//
// Each message travels as one frame: a 4-byte little-endian length (read as a
// signed 32-bit value) and the encoded message. A zero length is a keep-alive
// frame that the reader skips. Bodies move in 51200-byte chunks; after every
// full chunk the sender (or reader) waits until its byte budget holds at least
// one more chunk. A background task (`upKeep`) refills the budgets every
// 100 ms, recomputes the speeds every second and, while keep-alive is on,
// writes an empty frame every second. All of its timing runs on the injected
// Clock.
//
// One exchange at a time: a send and a read, or two sends, must not run at the
// same time on one connection (the prefix scratch and the receive buffer are
// shared). Close must not race a send or read in progress.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include <google/protobuf/message_lite.h>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "protocol/messages.hpp"
#include "protocol/stream.hpp"

namespace ridover::protocol {

inline constexpr size_t kChunkSize = 51200;
inline constexpr int32_t kMaxMessageLength = 52428800;  // 50 MiB
inline constexpr int64_t kBudgetCeiling = 256000;
inline constexpr Duration kIODeadline = std::chrono::seconds(60);
inline constexpr Duration kSpeedTick = std::chrono::seconds(1);
inline constexpr Duration kBudgetTick = std::chrono::milliseconds(100);
inline constexpr Duration kKeepAliveTick = std::chrono::seconds(1);
inline constexpr size_t kSpeedRingSize = 8;
// The longest a frame waits for budget between two of its chunks. The peer
// gives each chunk the same I/O deadline as we do, so a longer pause would
// only get the connection dropped and the frame sent again from the start;
// and every other request (the keep-alive that may lift the throttle among
// them) waits behind this frame. Limits below one chunk per this wait
// (about 1.7 kB/s) are therefore raised to it.
inline constexpr Duration kMaxBudgetWait = kIODeadline / 2;

class TrackedConnection {
 public:
  // Use NewTrackedConn, which also starts the upKeep task.
  TrackedConnection(std::unique_ptr<Stream> conn, Clock& clock);
  ~TrackedConnection();  // closes and stops upKeep
  TrackedConnection(const TrackedConnection&) = delete;
  TrackedConnection& operator=(const TrackedConnection&) = delete;

  // Ends keep-alive, encodes `message` (an encoding error is returned as it is
  // and nothing is written) and sends it as one frame ("SM:%v" on failure).
  Error SendMessage(const google::protobuf::MessageLite& message);
  // Reads one frame ("RM:%v" on failure) and decodes it into `message` (a
  // decoding error is returned as it is).
  Error ReadMessage(google::protobuf::MessageLite& message);
  // One SendMessage and one ReadMessage ("SRW:%v:%v" / "SRR:%v:%v").
  Result<Response> SendRequest(const Request& request);

  // Writes an empty frame every second until the next SendMessage or Close.
  void StartKeepAlive();
  // Closes the stream once; later calls do nothing. Always returns no error.
  Error Close();

  // The remote address of a TLS connection, else "UNKNOWN_IP".
  std::string GetIP() const;

  uint64_t Downloaded() const { return downloaded_.load(); }
  uint64_t UpSpeed() const { return upSpeed_.load(); }
  uint64_t DownSpeed() const { return downSpeed_.load(); }
  uint64_t MaxUpSpeed() const { return maxUpSpeed_.load(); }
  uint64_t MaxDownSpeed() const { return maxDownSpeed_.load(); }
  // Sets the limit (bytes per second, 0 = none) and empties both budgets.
  void SetMaxUpSpeed(uint64_t v);
  void SetMaxDownSpeed(uint64_t v);

  // The current budgets; exposed for tests and status displays.
  int64_t RemainingUpBytes() const { return remainingUpBytes_.load(); }
  int64_t RemainingDownBytes() const { return remainingDownBytes_.load(); }

  // Raw operations on the underlying stream: neither framed, counted nor
  // throttled. They fail with ErrorNilConnection once the connection is closed.
  Result<size_t> Read(std::span<char> buf);
  Result<size_t> Write(std::string_view data);
  std::string LocalAddr() const;
  std::string RemoteAddr() const;
  Error SetDeadline(TimePoint t);
  Error SetReadDeadline(TimePoint t);
  Error SetWriteDeadline(TimePoint t);

  // Tests and benchmarks only: makes the budget waits pass at once, so the cost of
  // framing can be measured apart from the product's pacing.
  void LiftBudgetForTesting(bool lifted) { budgetLifted_.store(lifted); }

 private:
  friend std::shared_ptr<TrackedConnection> NewTrackedConn(std::unique_ptr<Stream>, Clock&);

  std::shared_ptr<Stream> stream() const;
  // Writes `frame`: 4 bytes of room for the length prefix, then the body.
  Error sendBytes(std::string& frame);
  Error readBytes();
  void sentBytes(uint64_t n);
  void recvBytes(uint64_t n);
  void waitBudget(std::atomic<int64_t>& budget);
  void signalKeep();
  void upKeep(std::stop_token stop);

  Clock& clock_;

  std::atomic<uint64_t> uploaded_{0};
  std::atomic<uint64_t> downloaded_{0};
  std::atomic<uint64_t> upSpeed_{0};
  std::atomic<uint64_t> downSpeed_{0};
  std::atomic<uint64_t> maxUpSpeed_{0};
  std::atomic<uint64_t> maxDownSpeed_{0};
  std::atomic<int64_t> remainingUpBytes_{0};
  std::atomic<int64_t> remainingDownBytes_{0};
  std::atomic<bool> budgetLifted_{false};

  std::string buf_;     // receive buffer, reused across messages
  char bLen_[4] = {};   // length prefix scratch
  std::string body_;    // frame scratch (prefix room + body), reused across messages

  mutable std::mutex mu_;  // guards conn_, keep-alive state and the wake source
  std::condition_variable_any cv_;
  std::shared_ptr<Stream> conn_;
  bool keepingAlive_ = false;
  uint64_t keepSignals_ = 0;  // signals sent on keepChan
  uint64_t keepTaken_ = 0;    // signals upKeep has taken
  bool upKeepRunning_ = false;
  std::stop_source wake_;     // interrupts upKeep's current sleep
  std::stop_source closing_;  // interrupts budget waits once closed

  Task upKeepTask_;
};

// Wraps an established stream and starts its upKeep task.
std::shared_ptr<TrackedConnection> NewTrackedConn(std::unique_ptr<Stream> conn, Clock& clock = RealClock());

}  // namespace ridover::protocol
