/*
 * Serves the back tunnel. RunTunnel loops: it gets a connection from reconnect, announces it with
 * OFFER_TUNNEL, then reads messages and answers each by type, handing REVERSE_TUNNEL to relay,
 * which runs one HTTP exchange against the local control API. A network error sets netError, and
 * the connection is replaced on the next turn of the loop. An Interrupter is shared between the
 * stop callback and the blocking reads: it closes the registered tunnel and local stream so that a
 * read blocked in either returns. withDefaults fills any parts of the Environment that were left
 * empty.
 */
#include "deamons/backtunnel/backtunnel.hpp"

#include <mutex>
#include <optional>
#include <random>

#include "base/format.hpp"
#include "base/task.hpp"
#include "log/log.hpp"
#include "protocol/messages.hpp"
#include "utils/filesutils/http_response.hpp"
#include "utils/filesutils/http_wire.hpp"

namespace ridover::backtunnel {
namespace {

using protocol::Request;
using protocol::Response;
using protocol::TrackedConnection;

const Error errNoRequest = Error::New("the message carries no HTTP request");

// What a stop request has to close so that the tunnel's task, blocked in a
// read of either connection, comes back.
class Interrupter {
 public:
  // Returns false when the stop came first (the connection is closed then).
  bool watchTunnel(std::shared_ptr<TrackedConnection> conn) {
    // The connection is stored and stopped_ is checked under one mutex. So either stop() sees the
    // connection and closes it, or this call sees stopped_; a stop can never fall between the two.
    std::lock_guard g(mu_);
    tunnel_ = std::move(conn);
    // Passing null clears the registration; nothing is closed then.
    if (stopped_ && tunnel_) tunnel_->Close();
    return !stopped_;
  }
  bool watchLocal(std::shared_ptr<protocol::Stream> local) {
    std::lock_guard g(mu_);
    local_ = std::move(local);
    if (stopped_ && local_) local_->Close();
    return !stopped_;
  }
  // May run on the thread that requests the stop, or at once inside the stop_callback constructor.
  // stopped_ never resets, so every later registration closes its argument straight away.
  void stop() {
    std::lock_guard g(mu_);
    stopped_ = true;
    if (tunnel_) tunnel_->Close();
    if (local_) local_->Close();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<TrackedConnection> tunnel_;
  std::shared_ptr<protocol::Stream> local_;
  bool stopped_ = false;
};

Environment withDefaults(const Environment& env) {
  Environment e = env;
  // Each default applies only to a field left empty, so running this twice changes nothing.
  if (!e.clock) e.clock = &RealClock();
  if (!e.random) e.random = DefaultRandomWait();
  if (!e.localPort) e.localPort = [] { return std::string(kLocalPort); };
  return e;
}

// One relayed call: the answer's bytes, or nothing (logged) when the local
// exchange failed.
std::optional<std::string> relay(const Request& msg, const Environment& env, Interrupter& interrupter) {
  // Sending nothing would leave the control API waiting for a request until the deadline.
  if (msg.restdata().empty()) {
    log::Errorf("Could not fulfill request: %v", errNoRequest);
    return std::nullopt;
  }
  Clock& clock = *env.clock;
  // The deadline is taken before dialing, so one budget covers the write and the read.
  const TimePoint deadline = clock.Now() + env.localDeadline;
  // localPort() is called on every request, so the port may change between requests.
  auto dialed = protocol::DialTCP(env.localHost, env.localPort(), env.localDeadline, clock);
  if (!dialed) {
    log::Errorf("Could not establish local connection: %v", dialed.error());
    return std::nullopt;
  }
  // The stream is shared so that the Interrupter can hold it while this function writes and reads.
  std::shared_ptr<protocol::Stream> local(std::move(*dialed));
  // Release runs on every return below, including a refused watchLocal: it unregisters the stream,
  // then closes it.
  struct Release {
    Interrupter& in;
    protocol::Stream& s;
    ~Release() {
      in.watchLocal(nullptr);
      s.Close();  // one request per connection; nothing reads it afterwards
    }
  } release{interrupter, *local};
  // False means a stop was requested; watchLocal has already closed the stream.
  if (!interrupter.watchLocal(local)) return std::nullopt;
  local->SetDeadline(deadline);
  if (auto n = local->Write(msg.restdata()); !n) {
    log::Errorf("Could not fulfill request: %v", n.error());
    return std::nullopt;
  }
  // The largest body that could still travel in one frame; more is read
  // (to the deadline at most) and refused below.
  const bool toHead = msg.restdata().starts_with("HEAD ");
  // A body of exactly kMaxMessageLength passes here but still fails the frame check in RunTunnel,
  // because the Response wrapping adds bytes.
  auto response = filesutils::ReadHTTPResponse(*local, static_cast<size_t>(protocol::kMaxMessageLength), toHead);
  if (!response) {
    log::Errorf("Could not read local response: %v", response.error());
    return std::nullopt;
  }
  if (response->bodyTruncated) {
    log::Errorf("Local response too large to relay: %v",
                NewError("body over %d bytes", static_cast<int64_t>(protocol::kMaxMessageLength)));
    return std::nullopt;
  }
  // Rewrites the answer delimited by Content-Length. Its failure, such as an unsupported transfer
  // coding, is logged as a read failure.
  auto wire = filesutils::WriteHTTPResponse(*response);
  if (!wire) {
    log::Errorf("Could not read local response: %v", wire.error());
    return std::nullopt;
  }
  return std::move(*wire);
}

}  // namespace

RandomWait DefaultRandomWait() {
  // The engine is seeded once and held in a shared_ptr, so every copy of the returned function
  // draws from one sequence.
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  // The closed range means both 1 and 60 can be drawn.
  return [engine] { return std::uniform_int_distribution<int64_t>(1, 60)(*engine); };
}

// For example, 32 s doubles to 64 s, which is kept because it is not over 64 s. 64 s would double
// to 128 s, so a draw is made instead; a draw of 20 s then doubles to 40 s, and 80 s is over 64 s,
// so another draw is made.
Duration NextReconnectWait(Duration wait, const RandomWait& random) {
  const Duration doubled = wait * 2;
  if (doubled <= kMaxReconnectWait) return doubled;
  return std::chrono::seconds(random());
}

std::shared_ptr<TrackedConnection> reconnect(const std::string& serverIP, const std::string& serverPort,
                                             const std::string& authToken, const protocol::Certificate& cert,
                                             const Environment& given, std::stop_token stop) {
  const Environment env = withDefaults(given);
  // The TLS connector is built even when a test connector replaces it, and it lives for the whole
  // loop.
  protocol::TLSConnector tls(*env.clock);
  protocol::Connector& connector = env.connector ? *env.connector : tls;
  // Even the first attempt waits 1 s.
  Duration wait = kFirstReconnectWait;
  for (;;) {
    SetTaskState("waiting to connect the tunnel");
    // Sleep returns false when a stop arrives during the wait, and reconnect then returns null.
    if (!env.clock->Sleep(wait, stop)) return nullptr;
    log::Technical("Connecting to backtunnel server");
    auto conn = connector.Connect(serverIP, serverPort, &cert, authToken);
    if (conn) {
      log::Technical("BackTunnel Connected");
      return std::move(*conn);
    }
    // The wait is advanced before logging, so the logged figure is the coming wait, not the one
    // just spent.
    wait = NextReconnectWait(wait, env.random);
    log::Technical("Could not reconnect to backtunnel server %s:%s because: %v\nWaiting for %d seconds.", serverIP,
                   serverPort, conn.error(),
                   static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
  }
}

void failed(TrackedConnection& conn) {
  Response refusal;
  refusal.set_responsetype(Response::SERVER_ERROR);
  if (Error err = conn.SendMessage(refusal)) log::Errorf("Error replying to message: %v", err);
}

void RunTunnel(const std::string& serverIP, const std::string& serverPort, const std::string& authToken,
               const protocol::Certificate& cert, const Environment& given, std::stop_token stop) {
  // withDefaults runs here and again inside reconnect; the second run finds nothing left to fill.
  const Environment env = withDefaults(given);
  Interrupter interrupter;
  // The interrupter is declared before onStop, so it outlives the callback, which is deregistered
  // when onStop is destroyed at the end of the function.
  std::stop_callback onStop(stop, [&interrupter] { interrupter.stop(); });

  std::shared_ptr<TrackedConnection> conn;
  // Set on any send or read failure; the next turn of the loop replaces the connection.
  bool netError = false;
  while (!stop.stop_requested()) {
    if (!conn || netError) {
      // The given-up connection goes before a new one is made.
      if (conn) conn->Close();
      conn = reconnect(serverIP, serverPort, authToken, cert, env, stop);
      // watchTunnel returns false when a stop came during the connect; the connection is already
      // closed then.
      if (!conn || !interrupter.watchTunnel(conn)) break;
      netError = false;
      Request offer;
      offer.set_msgtype(Request::OFFER_TUNNEL);
      // Only a failed exchange counts; the content of the answer is not checked.
      if (auto answer = conn->SendRequest(offer); !answer) {
        // After a stop, read errors come from the Interrupter closing the connection, so they are
        // not logged.
        if (stop.stop_requested()) break;
        log::Errorf("Error identifying our connection: %v", answer.error());
        netError = true;
        continue;
      }
    }

    SetTaskState("waiting for a tunnel message");
    Request msg;
    if (Error err = conn->ReadMessage(msg)) {
      if (stop.stop_requested()) break;
      log::Errorf("Error reading message: %v", err);
      netError = true;
      continue;
    }
    switch (protocol::GetMsgType(msg)) {
      case Request::KEEP_ALIVE: {
        Response ok;
        ok.set_responsetype(Response::OK);
        if (Error err = conn->SendMessage(ok)) {
          log::Errorf("Error replying to KEEP_ALIVE: %v", err);
          netError = true;
        }
        break;
      }
      case Request::REVERSE_TUNNEL: {
        SetTaskState("relaying a tunnelled request");
        auto answer = relay(msg, env, interrupter);
        // A failed relay sends no answer, and the tunnel reads on.
        if (!answer) break;
        Response ok;
        ok.set_responsetype(Response::OK);
        ok.set_restdata(std::move(*answer));
        // The server refuses a longer frame and would drop the tunnel.
        if (const size_t size = ok.ByteSizeLong(); size > static_cast<size_t>(protocol::kMaxMessageLength)) {
          log::Errorf("Local response too large to relay: %v",
                      NewError("answer of %d bytes over the %d-byte frame limit", static_cast<uint64_t>(size),
                               static_cast<int64_t>(protocol::kMaxMessageLength)));
          break;
        }
        if (Error err = conn->SendMessage(ok)) {
          log::Errorf("Error replying to message: %v", err);
          netError = true;
        }
        break;
      }
      default:
        log::Errorf("Wrong msg type was %d", msg.msgtype());
        failed(*conn);
        // The connection is closed right after the refusal, and netError makes the next turn
        // replace it.
        conn->Close();
        netError = true;
        break;
    }
  }
  // The registration is cleared before the final close, so a late stop cannot reach this
  // connection.
  interrupter.watchTunnel(nullptr);
  if (conn) conn->Close();
}

}  // namespace ridover::backtunnel
