#pragma once
// Test support (linked only into test programs): a throw-away PKI made with
// the openssl command line in a temporary folder, a loopback TLS peer that
// answers framed messages with a handler, and the in-process stand-ins for
// the server link: in-memory pipe streams, a scripted peer and a connector
// that dials it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "protocol/connection.hpp"
#include "protocol/stream.hpp"
#include "protocol/tracked_connection.hpp"

namespace ridover::protocol::testing {

// Moves `clock` on by `step` at a time while a socket wait runs on it (or on
// a clock built over it), until `done` says the work has ended or `maxSteps`
// moves were made; returns the number of moves, -1 when the real-time bound
// passed. It moves the clock only after the wait has looked at its deadline
// since the previous move (SocketWaitLooks), so the count does not depend on
// how fast the machine runs the wait. Real time only bounds the whole
// (generously).
int AdvanceWhileWaiting(ManualClock& clock, Duration step, int maxSteps, const std::function<bool()>& done);

struct PemPair {
  std::string cert;
  std::string key;
};

// A CA and the certificates the tests need, all valid for one day.
struct TestPKI {
  std::filesystem::path dir;
  std::string caPEM;       // the trusted test CA
  PemPair server;          // signed by the CA, names 127.0.0.1 and localhost
  PemPair serverIPOnly;    // signed by the CA, names 127.0.0.1 only
  PemPair serverUntrusted; // names 127.0.0.1 and localhost, signed by another CA
  PemPair client;          // client certificate signed by the CA (PKCS#8 key)
  PemPair otherClient;     // client certificate signed by the other CA

  // Makes a new PKI under a fresh temporary folder.
  static Result<TestPKI> Make();
  // Points SSL_CERT_FILE at the CA, which is how the client learns to trust it.
  void TrustCA() const;
  ~TestPKI();
  TestPKI() = default;
  TestPKI(TestPKI&&) = default;
  TestPKI& operator=(TestPKI&&) = default;
};

// A test suite whose tests share one throw-away PKI, trusted by the process.
class PKISuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static TestPKI* pki_;
};


// A TLS server on 127.0.0.1 with an ephemeral port. Each accepted connection
// is wrapped in a TrackedConnection (budget lifted) and handed to the handler
// on a task of its own.
class TestPeer {
 public:
  using Handler = std::function<void(TrackedConnection&, std::stop_token)>;

  static Result<std::unique_ptr<TestPeer>> Start(const PemPair& serverPair, Handler handler,
                                                 std::string clientCAPEM = "", bool requireClientCert = false);
  ~TestPeer();

  std::string Port() const { return listener_->Port(); }
  // Errors the peer met (accept, TLS, reads), for assertions.
  std::vector<std::string> Errors() const;
  void AddError(std::string e);
  int Accepted() const { return accepted_.load(); }

 private:
  TestPeer() = default;
  void acceptLoop(std::stop_token stop);

  TLSServerOptions options_;
  Handler handler_;
  std::unique_ptr<Listener> listener_;
  mutable std::mutex mu_;
  std::vector<std::string> errors_;
  std::vector<std::unique_ptr<Task>> sessions_;
  std::atomic<int> accepted_{0};
  Task acceptTask_;
};

// Answers every request read from `conn` with handler(request) until the
// stream ends; the usual body of a TestPeer handler.
void ServeRequests(TrackedConnection& conn, const std::function<Response(const Request&)>& handler);

// ---- in-memory server link -------------------------------------------------------

inline constexpr size_t kPipeCapacity = 256 * 1024;

// A loopback TCP port that nobody listened on a moment ago: for a peer that
// must be refused, or a server that is started later on a port given to it.
int UnusedLoopbackPort();

// Two connected in-memory stream ends: what one writes, the other reads. Each
// direction holds at most `capacity` bytes; a writer waits for room. Deadlines
// are honoured on `clock` (a ManualClock moves them by hand). Close of one end
// makes its own blocked Read and Write return; the other end then reads what
// was written before and then ErrorEOF, and its writes fail.
std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> Pipe(Clock& clock = RealClock(),
                                                                 size_t capacity = kPipeCapacity);

// What a ScriptedPeer does with one request it has read.
struct PeerStep {
  enum class Kind {
    kAnswer,  // send `reply`
    kDrop,    // close the connection without a word
    kIgnore,  // say nothing and read on, as a stalled server would
    kRaw,     // write `raw` as it stands (a broken frame, say) and read on
  };
  Kind kind = Kind::kDrop;
  Response reply;
  std::string raw;

  static PeerStep Answer(Response r) { return PeerStep{Kind::kAnswer, std::move(r), {}}; }
  static PeerStep Answer(ResponseType t) {
    Response r;
    r.set_responsetype(t);
    return Answer(std::move(r));
  }
  static PeerStep Drop() { return PeerStep{Kind::kDrop, {}, {}}; }
  static PeerStep Ignore() { return PeerStep{Kind::kIgnore, {}, {}}; }
  static PeerStep Raw(std::string bytes) { return PeerStep{Kind::kRaw, {}, std::move(bytes)}; }
};

// Decides the step for one request as it arrives. It runs on the peer's task
// and may block, which holds the agent's request in flight.
using PeerHandler = std::function<PeerStep(const Request&)>;

// A backup server for one connection, in process: reads framed requests from
// its stream end (skipping keep-alive frames) and answers each with the next
// step of its script, or with what its handler returns. When the script runs
// out it drops the connection. A frame it cannot read (bad length,
// undecodable body) is noted in Errors() and ends the session.
class ScriptedPeer {
 public:
  ScriptedPeer(std::unique_ptr<Stream> end, std::vector<PeerStep> script);
  ScriptedPeer(std::unique_ptr<Stream> end, PeerHandler handler);
  ~ScriptedPeer();  // drops the connection and joins
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // Requests read so far, in order.
  std::vector<Request> Received() const;
  // Keep-alive (empty) frames read so far.
  size_t KeepAlives() const;
  // Blocks (real time, bounded) until `n` requests have been read.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Blocks (real time, bounded) until the session has ended.
  bool WaitDone(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Closes the peer's end now: the agent's next read ends, its writes fail.
  void Drop();
  std::vector<std::string> Errors() const;

 private:
  void serve(std::stop_token stop);
  void note(std::string error);

  std::shared_ptr<Stream> end_;
  std::vector<PeerStep> script_;
  PeerHandler handler_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Request> received_;
  size_t keepAlives_ = 0;
  std::vector<std::string> errors_;
  bool done_ = false;
  Task task_;
};

// A Connector whose dials reach in-process peers over Pipe streams, with the
// product's steps after the dial (tracked connection on the clock, AUTH when
// a token is given). Each dial takes the next plan: serve a ScriptedPeer with
// a script, or fail with an error as an unreachable server would. A dial with
// no plan left fails with ErrorNoPeer.
class PipeConnector final : public Connector {
 public:
  inline static const Error ErrorNoPeer = Error::New("dial pipe: no peer listens");

  struct Dial {
    std::string host;
    std::string port;
    bool withCertificate = false;
    std::string authToken;
  };

  explicit PipeConnector(Clock& clock = RealClock()) : clock_(clock) {}
  ~PipeConnector() override;

  // Plans the next dial to reach a peer running `script`.
  void Serve(std::vector<PeerStep> script);
  // Plans the next dial to reach a peer that answers with `handler`.
  void ServeWith(PeerHandler handler);
  // Plans the next dial to fail with `err`.
  void Refuse(Error err);

  Result<std::shared_ptr<TrackedConnection>> Connect(const std::string& host, const std::string& port,
                                                     const Certificate* certificate,
                                                     const std::string& authToken) override;

  // Every dial so far, refused ones included.
  std::vector<Dial> Dials() const;
  // The peer of the i-th served dial (0 first); null when there is none.
  ScriptedPeer* Peer(size_t i) const;

 private:
  struct Plan {
    std::optional<std::vector<PeerStep>> script;  // absent (and no handler): refuse with `err`
    Error err;
    PeerHandler handler;
  };

  Clock& clock_;
  mutable std::mutex mu_;
  std::vector<Plan> plans_;
  size_t nextPlan_ = 0;
  std::vector<Dial> dials_;
  std::vector<std::unique_ptr<ScriptedPeer>> peers_;
};

}  // namespace ridover::protocol::testing
