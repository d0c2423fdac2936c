#pragma once
// The back tunnel: a connection the agent opens to the backup server and
// announces with OFFER_TUNNEL, on which the server then sends its own
// requests. KEEP_ALIVE is answered OK; REVERSE_TUNNEL carries one raw HTTP
// request, which is replayed unchanged against the local control API and
// whose HTTP response goes back in the answer; any other type is refused
// with SERVER_ERROR and the tunnel is rebuilt.
//
// The relay's outcomes, one per REVERSE_TUNNEL message:
// - the local answer was read: it goes back with OK, in wire form and
//   delimited by Content-Length (a chunked answer is joined, see
//   filesutils::WriteHTTPResponse);
// - the local exchange failed (no connection, the write failed, no readable
//   HTTP response before kLocalExchangeDeadline, or a response that cannot
//   be relayed: a body coded other than chunked, or a frame the server would
//   refuse as too long): logged, and no answer at all, as for every failure
//   of the local side; the tunnel goes on reading;
// - the message carries no request bytes: nothing is sent to the control
//   API, which would only wait for a request; logged, no answer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "protocol/connection.hpp"
#include "protocol/stream.hpp"
#include "protocol/tracked_connection.hpp"

namespace ridover::backtunnel {

inline constexpr const char* kLocalHost = "127.0.0.1";
inline constexpr const char* kLocalPort = "56001";
inline constexpr auto kFirstReconnectWait = std::chrono::seconds(1);
inline constexpr auto kMaxReconnectWait = std::chrono::seconds(64);
// Bounds one relayed call, from the local connect to the last byte of the
// answer, so a stuck handler cannot hold the tunnel for ever.
inline constexpr auto kLocalExchangeDeadline = std::chrono::seconds(30);

// A whole number of seconds drawn uniformly from 1 to 60.
using RandomWait = std::function<int64_t()>;
RandomWait DefaultRandomWait();

// The wait after `wait` when a connection attempt failed: twice as long, or a
// fresh random 1 to 60 s once twice would pass 64 s.
Duration NextReconnectWait(Duration wait, const RandomWait& random);

// What the tunnel uses of the world around it. Production takes the
// defaults; tests dial in-process peers and move a manual clock.
struct Environment {
  // Times the reconnection waits and the deadline of the local exchange.
  Clock* clock = &RealClock();
  // Dials and authenticates the server; null: TLS on `clock`.
  protocol::Connector* connector = nullptr;
  // Null: DefaultRandomWait().
  RandomWait random;
  // The control API's address; a null port function means kLocalPort. Asked
  // for each relayed request, as the API may start listening later.
  std::string localHost = kLocalHost;
  std::function<std::string()> localPort;
  Duration localDeadline = kLocalExchangeDeadline;
};

// Serves the tunnel until `stop` is requested (production never asks).
void RunTunnel(const std::string& serverIP, const std::string& serverPort, const std::string& authToken,
               const protocol::Certificate& cert, const Environment& env = {}, std::stop_token stop = {});

// Waits 1 s, then tries to connect, waiting 2, 4 ... 64 s and then random
// spans between further attempts, until a connection is made. Never fails;
// null only when `stop` was requested first.
std::shared_ptr<protocol::TrackedConnection> reconnect(const std::string& serverIP, const std::string& serverPort,
                                                       const std::string& authToken,
                                                       const protocol::Certificate& cert, const Environment& env,
                                                       std::stop_token stop = {});

// Refuses the message just read with SERVER_ERROR.
void failed(protocol::TrackedConnection& conn);

}  // namespace ridover::backtunnel
