/*
 * A ServerLink keeps the one connection to the server. reconnect loops until the state is
 * Connected, dialling afresh with the current endpoint after each wait, and applies the throttle
 * every time it runs. sendRequest takes its turn, then networkLock, and sends over the connection
 * of that moment. On any failure it marks the link disconnected and reconnects under the same lock
 * before sending again. conn_ is swapped under connMu_, so connection() and upSpeed can read it
 * while a request is under way.
 */
#include "deamons/singleclient/server_link.hpp"

#include <random>

#include "log/log.hpp"

namespace ridover::singleclient {

// The engine and its mutex are shared by every copy of the returned function, so draws from
// several threads come from one locked sequence.
RandomWait DefaultRandomWait() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  auto mu = std::make_shared<std::mutex>();
  return [engine, mu] {
    std::lock_guard g(*mu);
    return std::uniform_int_distribution<int64_t>(1, 60)(*engine);
  };
}

// 32 s doubles to 64 s, which is still allowed. 40 s doubles to 80 s and 64 s to 128 s, both past
// the limit, so each gives a random span.
Duration NextReconnectWait(Duration wait, const RandomWait& random) {
  const Duration doubled = wait * 2;
  if (doubled <= kMaxReconnectWait) return doubled;
  return std::chrono::seconds(random());
}

ServerLink::ServerLink(protocol::Connector& connector, Clock& clock, std::function<Endpoint()> endpoint,
                       RandomWait random)
    : connector_(connector), clock_(clock), endpoint_(std::move(endpoint)), random_(std::move(random)) {}

void ServerLink::setCertificate(std::shared_ptr<const protocol::Certificate> cert) { cert_ = std::move(cert); }

// Even the first attempt waits 1 s. When already connected, the loop is skipped and only the
// throttle is applied.
bool ServerLink::reconnect(std::stop_token stop) {
  Duration wait = kFirstReconnectWait;
  while (netStatus_.load() != NetworkState::Connected) {
    if (!clock_.Sleep(wait, stop)) return false;
    const Endpoint ep = endpoint_();
    log::Technical("Connecting to server %s:%s", ep.ServerIP, ep.ServerPort);
    netStatus_.store(NetworkState::Reconnecting);
    // The old connection is taken out under connMu_ but closed outside it, so readers of conn_ are
    // not held up by the close.
    std::shared_ptr<protocol::TrackedConnection> old;
    {
      std::lock_guard g(connMu_);
      old = std::move(conn_);
    }
    if (old) old->Close();
    auto conn = connector_.Connect(ep.ServerIP, ep.ServerPort, cert_.get(), ep.AuthToken);
    if (!conn) {
      netStatus_.store(NetworkState::Disconnected);
      wait = NextReconnectWait(wait, random_);
      continue;
    }
    {
      std::lock_guard g(connMu_);
      conn_ = std::move(*conn);
    }
    netStatus_.store(NetworkState::Connected);
    log::Technical("Connected");
  }
  std::lock_guard g(connMu_);
  if (conn_) conn_->SetMaxUpSpeed(throttling_.load());
  return true;
}

Result<protocol::Response> ServerLink::sendRequest(const protocol::Request& request, std::stop_token stop) {
  // The turn comes before networkLock, so requests run in ticket order; a stop while waiting fails
  // without sending anything.
  NetworkTurns::Turn turn(turns, stop);
  if (!turn.held()) return Fail(Error::New("stopped while waiting for the connection"));
  std::lock_guard net(networkLock);
  for (;;) {
    std::shared_ptr<protocol::TrackedConnection> conn;
    {
      std::lock_guard g(connMu_);
      conn = conn_;
    }
    Error err;
    if (conn) {
      auto reply = conn->SendRequest(request);
      if (reply) return reply;
      err = reply.error();
    } else {
      // Having no connection at all counts as a failed send and leads to a reconnect.
      err = protocol::ErrorNilConnection;
    }
    log::Errorf("Error while sending request: %v", err);
    netStatus_.store(NetworkState::Disconnected);
    // The same request is sent again in full on the new connection; only a stop ends the loop
    // without a reply.
    if (!reconnect(stop)) return Fail(NewError("stopped while reconnecting after: %v", err));
  }
}

std::shared_ptr<protocol::TrackedConnection> ServerLink::connection() const {
  std::lock_guard g(connMu_);
  return conn_;
}

uint64_t ServerLink::upSpeed() const {
  std::lock_guard g(connMu_);
  return conn_ ? conn_->UpSpeed() : 0;
}

}  // namespace ridover::singleclient
