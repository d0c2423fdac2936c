#pragma once
// Opening connections to the backup server.
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "protocol/stream.hpp"
#include "protocol/tracked_connection.hpp"

namespace ridover::protocol {

inline constexpr Duration kConnectTimeout = std::chrono::seconds(30);

// Dials host:port (30 s connect timeout) and wraps the stream in TLS, offering
// `certificate` when given and verifying the server against the system's
// trusted roots with `host` as its name. The handshake happens with the first
// read or write.
Result<std::unique_ptr<Stream>> TLSClientConnect(const std::string& host, const std::string& port,
                                                 const Certificate* certificate, Clock& clock = RealClock());

// TLSClientConnect plus the tracked connection and, when `authToken` is not
// empty, the AUTH exchange (ErrorAuth and a closed connection on refusal).
Result<std::shared_ptr<TrackedConnection>> TimedEstablishConnection(const std::string& host,
                                                                    const std::string& port,
                                                                    const Certificate* certificate,
                                                                    const std::string& authToken,
                                                                    Clock& clock = RealClock());

// Steps after the dial, over any established stream: the tracked connection
// on `clock` and, when `authToken` is not empty, the AUTH exchange. What
// TimedEstablishConnection does once TLS is set up; test connectors run the
// same exchange over an in-memory stream.
Result<std::shared_ptr<TrackedConnection>> EstablishConnection(std::unique_ptr<Stream> stream,
                                                               const std::string& authToken, Clock& clock);

// How a long-lived connection to the backup server is opened: dialled,
// authenticated and ready for requests. The repository client holds one and
// calls it on every reconnection; tests give it one that connects to an
// in-process peer.
class Connector {
 public:
  virtual ~Connector() = default;
  // On success a tracked connection that has passed AUTH (when `authToken` is
  // not empty); on failure no connection and the reason.
  virtual Result<std::shared_ptr<TrackedConnection>> Connect(const std::string& host, const std::string& port,
                                                             const Certificate* certificate,
                                                             const std::string& authToken) = 0;
};

// The product's connector: TimedEstablishConnection on the given clock.
class TLSConnector final : public Connector {
 public:
  explicit TLSConnector(Clock& clock = RealClock()) : clock_(clock) {}
  Result<std::shared_ptr<TrackedConnection>> Connect(const std::string& host, const std::string& port,
                                                     const Certificate* certificate,
                                                     const std::string& authToken) override {
    return TimedEstablishConnection(host, port, certificate, authToken, clock_);
  }

 private:
  Clock& clock_;
};

}  // namespace ridover::protocol
