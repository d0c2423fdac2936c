#pragma once
// A client's one connection to the backup server: requests take turns in
// ticket order, a failed request reconnects and is sent again until it is
// answered, and reconnection waits 1, 2, 4 ... 64 s and then random spans of
// 1 to 60 s between attempts.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "deamons/singleclient/state.hpp"
#include "deamons/singleclient/turns.hpp"
#include "protocol/connection.hpp"
#include "protocol/messages.hpp"

namespace ridover::singleclient {

inline constexpr auto kFirstReconnectWait = std::chrono::seconds(1);
inline constexpr auto kMaxReconnectWait = std::chrono::seconds(64);

// Where and as whom to connect; read afresh for every attempt, since the
// configuration can be replaced meanwhile.
struct Endpoint {
  std::string ServerIP;
  std::string ServerPort;
  std::string AuthToken;
};

// A whole number of seconds drawn uniformly from 1 to 60.
using RandomWait = std::function<int64_t()>;
RandomWait DefaultRandomWait();

// The wait after `wait` when an attempt failed: doubled, or a fresh random
// 1..60 s once doubling passes 64 s.
Duration NextReconnectWait(Duration wait, const RandomWait& random);

class ServerLink {
 public:
  ServerLink(protocol::Connector& connector, Clock& clock, std::function<Endpoint()> endpoint,
             RandomWait random = DefaultRandomWait());

  // The client certificate offered on every connection.
  void setCertificate(std::shared_ptr<const protocol::Certificate> cert);

  // Makes sure the link is connected, then applies the throttle to the
  // connection. The caller holds networkLock. Returns once connected; false
  // only when stopped first.
  bool reconnect(std::stop_token stop = {});

  // Sends `request` and returns its reply, reconnecting and sending it again
  // as often as needed. Fails only when stopped.
  Result<protocol::Response> sendRequest(const protocol::Request& request, std::stop_token stop = {});

  NetworkState netStatus() const { return netStatus_.load(); }
  // The connection's upload speed in bytes per second; 0 without one.
  uint64_t upSpeed() const;
  // The upload limit in bytes per second (0: none) that reconnect applies.
  void setThrottling(uint64_t bytesPerSecond) { throttling_.store(bytesPerSecond); }
  uint64_t throttling() const { return throttling_.load(); }
  // The connection in use; null before the first connection.
  std::shared_ptr<protocol::TrackedConnection> connection() const;

  // Serialises use and replacement of the connection. Taken by sendRequest
  // after its ticket, and without a ticket by start-up, the scan's start and
  // a throttling change, which so cut in between two requests, never into one.
  std::mutex networkLock;
  NetworkTurns turns;

 private:
  protocol::Connector& connector_;
  Clock& clock_;
  const std::function<Endpoint()> endpoint_;
  const RandomWait random_;
  std::shared_ptr<const protocol::Certificate> cert_;

  std::atomic<NetworkState> netStatus_{NetworkState::Disconnected};
  std::atomic<uint64_t> throttling_{0};
  // Written under networkLock; read for the speed under connMu_ as well.
  mutable std::mutex connMu_;
  std::shared_ptr<protocol::TrackedConnection> conn_;
};

}  // namespace ridover::singleclient
