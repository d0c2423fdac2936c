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

}  // namespace ridover::protocol
