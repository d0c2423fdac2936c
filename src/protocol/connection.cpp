/*
 * Opens connections to the backup server in layers: dial TCP with the connect timeout and wrap the
 * stream in TLS, then place it under a tracked connection and, when a token is given, send the
 * AUTH request. Dial and TLS failures pass through unchanged.
 */
#include "protocol/connection.hpp"

#include "log/log.hpp"

namespace ridover::protocol {

Result<std::unique_ptr<Stream>> TLSClientConnect(const std::string& host, const std::string& port,
                                                 const Certificate* certificate, Clock& clock) {
  auto tcp = DialTCP(host, port, kConnectTimeout, clock);
  if (!tcp) return Fail(tcp.error());
  return TLSClient(std::move(*tcp), host, certificate);
}

Result<std::shared_ptr<TrackedConnection>> TimedEstablishConnection(const std::string& host,
                                                                    const std::string& port,
                                                                    const Certificate* certificate,
                                                                    const std::string& authToken, Clock& clock) {
  auto stream = TLSClientConnect(host, port, certificate, clock);
  if (!stream) return Fail(stream.error());
  return EstablishConnection(std::move(*stream), authToken, clock);
}

Result<std::shared_ptr<TrackedConnection>> EstablishConnection(std::unique_ptr<Stream> stream,
                                                               const std::string& authToken, Clock& clock) {
  auto conn = NewTrackedConn(std::move(stream), clock);
  // An empty token skips authentication.
  if (authToken.empty()) return conn;

  Request auth;
  auth.set_msgtype(Request::AUTH);
  auth.set_authtoken(authToken);
  auto reply = conn->SendRequest(auth);
  if (!reply) {
    log::Technical("Error sending auth token: %v", reply.error());
    // Closed before returning, since the caller receives no handle to it.
    conn->Close();
    return Fail(reply.error());
  }
  // Any reply other than OK becomes ErrorAuth; the server's reply is not passed on.
  if (GetResponseType(*reply) != Response::OK) {
    conn->Close();
    return Fail(ErrorAuth);
  }
  return conn;
}

}  // namespace ridover::protocol
