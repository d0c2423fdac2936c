/*
 * Builds test scaffolding: a one-day PKI made by running the openssl command line in a temporary
 * folder, a loopback TLS peer that hands each accepted connection to a handler on its own task,
 * and an in-memory link of pipes, scripted peers and a connector. PipeConnector::Connect takes the
 * plans queued by Serve, ServeWith and Refuse in order, makes a Pipe, gives one end to a
 * ScriptedPeer running on a task and the other to EstablishConnection. Both pipe ends share one
 * locked PipeState. Each timed pipe wait adds to SocketWaitLooks, which AdvanceWhileWaiting polls
 * before it steps a ManualClock. Owners close their listener or stream before joining the tasks
 * that use it.
 */
#include "protocol/testing.hpp"
#include "protocol/socket_waits.hpp"

#include <thread>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "base/format.hpp"

namespace ridover::protocol::testing {

int AdvanceWhileWaiting(ManualClock& clock, Duration step, int maxSteps, const std::function<bool()>& done) {
  // Real time bounds all polling together: once two minutes pass, the function returns -1 however
  // many moves it made.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // Waits until the wait has looked at its deadline `n` times in all.
  auto looked = [&](uint64_t n) {
    // A true done() ends the poll at once, so a wait that finished and stopped looking does not
    // hold the caller until the bound.
    while (!done() && SocketWaitLooks() < n) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  };
  // No move happens before the wait has checked its deadline at least once more, so the clock
  // never jumps ahead of a wait that has not started.
  if (!looked(SocketWaitLooks() + 1)) return -1;
  int steps = 0;
  // With maxSteps 3 and done() never true, the clock moves three times and 3 is returned; if
  // done() turns true after the second move, 2 is returned.
  while (!done() && steps < maxSteps) {
    const uint64_t before = SocketWaitLooks();
    clock.Advance(step);
    ++steps;
    // The first look counted after the move may have read the time before
    // it; the second one surely read it after.
    if (!looked(before + 2)) return -1;
  }
  return steps;
}

namespace fs = std::filesystem;

namespace {

// Reads in binary mode so the PEM text comes back byte for byte; a file that cannot be opened
// gives an error naming its path.
Result<std::string> ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Fail(NewError("cannot read %s", p.string()));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The command goes through the shell with all output discarded; any nonzero status becomes an
// error carrying the command without the redirection.
Error Run(const std::string& cmd) {
  const std::string full = cmd + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) return NewError("command failed: %s", cmd);
  return {};
}

Error WriteText(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
  // The stream state after the write covers both a failed open and a failed write.
  return out ? Error() : NewError("cannot write %s", p.string());
}

// Makes a CA named `name` in dir: name.pem and name.key.
Error MakeCA(const fs::path& dir, const std::string& name) {
  // A self-signed P-256 CA with an unencrypted key; `base` gets ".key" and ".pem" appended.
  const std::string base = (dir / name).string();
  return Run(Format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj '/CN=%s' "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
      "-keyout '%s.key' -out '%s.pem'",
      name, base, base));
}

// Issues a certificate signed by CA `ca` with the given extensions.
Result<PemPair> Issue(const fs::path& dir, const std::string& ca, const std::string& name, const std::string& cn,
                      const std::string& extensions, const std::string& keyOpts) {
  // Three openssl steps: write the extensions file, make a key and CSR, sign the CSR with the CA.
  // They leave name.ext, name.csr, name.key and name.pem in dir, plus a serial file beside the CA
  // from -CAcreateserial.
  const std::string base = (dir / name).string();
  const std::string caBase = (dir / ca).string();
  // x509 -req reads extensions only from a file given by -extfile, so they are written out first.
  if (Error err = WriteText(base + ".ext", extensions)) return Fail(err);
  if (Error err = Run(Format("openssl req -new %s -nodes -subj '/CN=%s' -keyout '%s.key' -out '%s.csr'", keyOpts,
                             cn, base, base)))
    return Fail(err);
  if (Error err = Run(Format("openssl x509 -req -days 1 -in '%s.csr' -CA '%s.pem' -CAkey '%s.key' "
                             "-CAcreateserial -extfile '%s.ext' -out '%s.pem'",
                             base, caBase, caBase, base, base)))
    return Fail(err);
  PemPair p;
  // Both files are read back; the first failure is returned and the half-filled pair is dropped.
  auto cert = ReadText(base + ".pem");
  if (!cert) return Fail(cert.error());
  auto key = ReadText(base + ".key");
  if (!key) return Fail(key.error());
  p.cert = *cert;
  p.key = *key;
  return p;
}

// Key options spliced into Issue's req command; kEC uses the same curve as the CAs.
constexpr const char* kEC = "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
constexpr const char* kRSA = "-newkey rsa:2048";
// The two server blocks differ only in the DNS entry of subjectAltName.
constexpr const char* kServerExt =
    "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n";
constexpr const char* kServerIPOnlyExt =
    "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n";
constexpr const char* kClientExt = "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n";

}  // namespace

// The folder name joins two random_device values in hex. On any failure below, the local pki is
// destroyed on return and its destructor removes the half-built folder.
Result<TestPKI> TestPKI::Make() {
  TestPKI pki;
  std::random_device rd;
  pki.dir = fs::temp_directory_path() / Format("ridover-pki-%x-%x", rd(), rd());
  std::error_code ec;
  fs::create_directories(pki.dir, ec);
  if (ec) return Fail(NewError("cannot create %s: %s", pki.dir.string(), ec.message()));
  // The folder ends up holding unencrypted keys, so it is narrowed to the owner.
  fs::permissions(pki.dir, fs::perms::owner_all, ec);
  if (Error err = MakeCA(pki.dir, "ca")) return Fail(err);
  if (Error err = MakeCA(pki.dir, "otherca")) return Fail(err);
  auto ca = ReadText(pki.dir / "ca.pem");
  if (!ca) return Fail(ca.error());
  pki.caPEM = *ca;
  struct Item {
    PemPair* out;
    const char* ca;
    const char* name;
    const char* cn;
    const char* ext;
    const char* key;
  } items[] = {
      {&pki.server, "ca", "server", "127.0.0.1", kServerExt, kEC},
      {&pki.serverIPOnly, "ca", "serverip", "127.0.0.1", kServerIPOnlyExt, kEC},
      {&pki.serverUntrusted, "otherca", "rogue", "127.0.0.1", kServerExt, kEC},
      {&pki.client, "ca", "client", "agent", kClientExt, kRSA},
      {&pki.otherClient, "otherca", "otherclient", "agent", kClientExt, kEC},
  };
  for (const auto& it : items) {
    auto p = Issue(pki.dir, it.ca, it.name, it.cn, it.ext, it.key);
    if (!p) return Fail(p.error());
    *it.out = *p;
  }
  return pki;
}

// Changes the environment of the whole process, replacing any earlier SSL_CERT_FILE value.
void TestPKI::TrustCA() const {
  const std::string file = (dir / "ca.pem").string();
#ifdef _WIN32
  ::_putenv_s("SSL_CERT_FILE", file.c_str());
#else
  ::setenv("SSL_CERT_FILE", file.c_str(), 1);
#endif
}

// Removes the folder and everything in it; errors are swallowed in ec, and an empty path skips
// removal.
TestPKI::~TestPKI() {
  if (!dir.empty()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

Result<std::unique_ptr<TestPeer>> TestPeer::Start(const PemPair& serverPair, Handler handler, std::string clientCAPEM,
                                                  bool requireClientCert) {
  // The key pair is parsed before listening, so bad PEM fails without opening a port.
  auto cert = X509KeyPair(serverPair.cert, serverPair.key);
  if (!cert) return Fail(cert.error());
  std::unique_ptr<TestPeer> peer(new TestPeer());
  peer->options_.certificate = *cert;
  peer->options_.clientCAPEM = std::move(clientCAPEM);
  peer->options_.requireClientCert = requireClientCert;
  peer->handler_ = std::move(handler);
  // Port "0" lets the system pick a free port, read back later through Port().
  auto l = Listener::Listen("127.0.0.1", "0");
  if (!l) return Fail(l.error());
  peer->listener_ = std::move(*l);
  TestPeer* self = peer.get();
  // The task starts last, after options_, handler_ and listener_ are set, since acceptLoop reads
  // them. The raw `self` stays valid because the destructor joins this task.
  peer->acceptTask_ = Task("test peer", [self](std::stop_token st) { self->acceptLoop(st); });
  return peer;
}

TestPeer::~TestPeer() {
  // Closing the listener makes a blocked Accept return ErrorClosed, which acceptLoop exits on
  // without recording; only then can the join finish.
  listener_->Close();
  acceptTask_.RequestStop();
  acceptTask_.Join();
  std::vector<std::unique_ptr<Task>> sessions;
  {
    std::lock_guard lock(mu_);
    // The accept task is already joined, so no session can be added after this swap. Sessions are
    // joined outside mu_, so a handler that calls AddError while being joined does not block on
    // the lock.
    sessions.swap(sessions_);
  }
  sessions.clear();  // stops and joins each session
}

void TestPeer::acceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto tcp = listener_->Accept();
    if (!tcp) {
      // Any Accept failure ends the loop; only failures other than a close are recorded.
      if (tcp.error() != ErrorClosed) AddError(tcp.error().Message());
      return;
    }
    auto tls = TLSServer(std::move(*tcp), options_);
    if (!tls) {
      // A failed TLS handshake is recorded and the loop waits for the next client.
      AddError(tls.error().Message());
      continue;
    }
    // Counts only connections that completed TLS.
    ++accepted_;
    std::shared_ptr<TrackedConnection> conn = NewTrackedConn(std::move(*tls));
    conn->LiftBudgetForTesting(true);
    auto session = std::make_unique<Task>("test peer session", [this, conn](std::stop_token st) {
      // Closing on stop makes a read blocked in the handler return.
      std::stop_callback onStop(st, [conn] { conn->Close(); });
      handler_(*conn, st);
      // Closing after the handler returns lets the client see the end of the stream even when no
      // stop was requested.
      conn->Close();
    });
    std::lock_guard lock(mu_);
    sessions_.push_back(std::move(session));
  }
}

std::vector<std::string> TestPeer::Errors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

void TestPeer::AddError(std::string e) {
  std::lock_guard lock(mu_);
  errors_.push_back(std::move(e));
}

int UnusedLoopbackPort() {
  auto listener = Listener::Listen("127.0.0.1", "0");
  // A failed listen records a test failure and returns 0.
  EXPECT_TRUE(listener.has_value()) << listener.error().Message();
  if (!listener) return 0;
  const int port = std::stoi((*listener)->Port());
  (*listener)->Close();
  return port;
}

// Strictly one request at a time: each reply is sent before the next read. Any read or send error,
// end of stream included, ends the loop and the error is dropped.
void ServeRequests(TrackedConnection& conn, const std::function<Response(const Request&)>& handler) {
  for (;;) {
    Request req;
    if (Error err = conn.ReadMessage(req)) return;
    if (Error err = conn.SendMessage(handler(req))) return;
  }
}

// One PKI shared by every test of the suite.
TestPKI* PKISuite::pki_ = nullptr;

void PKISuite::SetUpTestSuite() {
  auto p = TestPKI::Make();
  // On failure ASSERT_TRUE returns from this function, leaving pki_ null.
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  pki_ = new TestPKI(std::move(*p));
  pki_->TrustCA();
}

// Deleting the PKI also removes its temporary folder.
void PKISuite::TearDownTestSuite() {
  delete pki_;
  pki_ = nullptr;
}

// ---- Pipe ---------------------------------------------------------------------

namespace {

using namespace std::chrono_literals;

// Both ends of one pipe. dir[i] holds the bytes end i wrote and end 1-i has
// yet to read.
struct PipeState {
  // Held through a shared_ptr by both ends, so it outlives whichever end is destroyed first. One
  // mutex and condition variable serve both directions, and each change notifies all waiters.
  // `capacity` applies to each direction.
  PipeState(Clock& c, size_t cap) : clock(c), capacity(cap) {}
  Clock& clock;
  const size_t capacity;
  std::mutex mu;
  std::condition_variable cv;
  std::string dir[2];
  bool closed[2] = {false, false};
};

class PipeEnd final : public Stream {
 public:
  PipeEnd(std::shared_ptr<PipeState> state, int side)
      : state_(std::move(state)), side_(side), local_(Format("pipe:%d", side)), remote_(Format("pipe:%d", 1 - side)) {}
  ~PipeEnd() override { Close(); }

  // Returns whatever is buffered, up to buf's size, without waiting to fill it: with 10 bytes
  // waiting and a 4-byte buf, 4 come back and 6 remain. A closed peer gives ErrorEOF only after
  // its buffered bytes are drained.
  Result<size_t> Read(std::span<char> buf) override {
    // An empty buffer returns 0 at once, before any closed check.
    if (buf.empty()) return 0;
    std::unique_lock lock(state_->mu);
    std::string& in = state_->dir[1 - side_];
    for (;;) {
      if (state_->closed[side_]) return Fail(Op("read", ErrorClosed));
      if (!in.empty()) {
        const size_t n = std::min(buf.size(), in.size());
        std::memcpy(buf.data(), in.data(), n);
        in.erase(0, n);
        // Wakes a writer on the other end that waits for room.
        state_->cv.notify_all();
        return n;
      }
      if (state_->closed[1 - side_]) return Fail(ErrorEOF);
      if (Error err = wait(lock, readDeadline_, "read")) return Fail(err);
    }
  }

  // Blocks until all of data is buffered, in chunks as room frees: with capacity 4 and 10 bytes,
  // it appends 4, waits for the reader, and so on, returning 10. On an error midway the bytes
  // already appended stay for the reader.
  Result<size_t> Write(std::string_view data) override {
    std::unique_lock lock(state_->mu);
    std::string& out = state_->dir[side_];
    size_t done = 0;
    while (done < data.size()) {
      if (state_->closed[side_]) return Fail(Op("write", ErrorClosed));
      if (state_->closed[1 - side_]) return Fail(Op("write", SystemError(EPIPE)));
      // The min keeps the unsigned subtraction at zero when the buffer is full.
      const size_t room = state_->capacity - std::min(state_->capacity, out.size());
      if (room > 0) {
        const size_t n = std::min(room, data.size() - done);
        out.append(data.substr(done, n));
        done += n;
        state_->cv.notify_all();
        continue;
      }
      if (Error err = wait(lock, writeDeadline_, "write")) return Fail(err);
    }
    return done;
  }

  // Marks only this side closed; bytes already buffered stay, so the other end can still read
  // them.
  Error Close() override {
    std::lock_guard lock(state_->mu);
    state_->closed[side_] = true;
    state_->cv.notify_all();
    return {};
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  Error SetDeadline(TimePoint t) override {
    std::lock_guard lock(state_->mu);
    readDeadline_ = writeDeadline_ = DeadlineFrom(t);
    // Waking waiters makes a blocked Read or Write loop again and read the new deadline.
    state_->cv.notify_all();
    return {};
  }
  Error SetReadDeadline(TimePoint t) override {
    std::lock_guard lock(state_->mu);
    readDeadline_ = DeadlineFrom(t);
    state_->cv.notify_all();
    return {};
  }
  Error SetWriteDeadline(TimePoint t) override {
    std::lock_guard lock(state_->mu);
    writeDeadline_ = DeadlineFrom(t);
    state_->cv.notify_all();
    return {};
  }

 private:
  Error Op(const char* op, const Error& cause) const {
    return NewError("%s pipe %s->%s: %v", op, local_, remote_, cause);
  }

  // Deadlines are kept on the monotonic reading, as the TCP stream keeps them.
  std::optional<TimePoint> DeadlineFrom(TimePoint t) const {
    // The zero TimePoint means no deadline.
    if (t == TimePoint{}) return std::nullopt;
    // Keeps the time left rather than the wall-clock moment: with Now 100s, Monotonic 7s and t
    // 103s, the stored deadline is 10s on the monotonic reading.
    return state_->clock.Monotonic() + (t - state_->clock.Now());
  }

  // One wait for a change of state or the deadline. A manual clock does not
  // wake anybody when it moves, so with a deadline the wait is cut into
  // slices of a few milliseconds.
  Error wait(std::unique_lock<std::mutex>& lock, const std::optional<TimePoint>& deadline, const char* op) {
    if (!deadline) {
      state_->cv.wait(lock);
      return {};
    }
    const auto left = *deadline - state_->clock.Monotonic();
    if (left <= Duration::zero()) return Op(op, ErrorTimeout);
    NoteSocketWaitLook();  // for AdvanceWhileWaiting, as a socket wait does
    state_->cv.wait_for(lock, std::min<Duration>(left, 5ms));
    return {};
  }

  std::shared_ptr<PipeState> state_;
  const int side_;
  const std::string local_;
  const std::string remote_;
  std::optional<TimePoint> readDeadline_;   // guarded by state_->mu
  std::optional<TimePoint> writeDeadline_;  // guarded by state_->mu
};

}  // namespace

std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> Pipe(Clock& clock, size_t capacity) {
  // A capacity of 0 is raised to 1 so a writer can always make progress.
  auto state = std::make_shared<PipeState>(clock, std::max<size_t>(capacity, 1));
  return {std::make_unique<PipeEnd>(state, 0), std::make_unique<PipeEnd>(state, 1)};
}

// ---- ScriptedPeer -------------------------------------------------------------

namespace {

// Loops over short reads; any error, including end of stream midway, is returned, and the bytes
// already read stay in data.
Error ReadExactly(Stream& s, char* data, size_t len) {
  size_t got = 0;
  while (got < len) {
    auto n = s.Read(std::span<char>(data + got, len - got));
    if (!n) return n.error();
    got += *n;
  }
  return {};
}

}  // namespace

ScriptedPeer::ScriptedPeer(std::unique_ptr<Stream> end, std::vector<PeerStep> script)
    : end_(std::move(end)), script_(std::move(script)) {
  // Started in the body, after every member is built, since serve uses them all.
  task_ = Task("scripted peer", [this](std::stop_token st) { serve(st); });
}

ScriptedPeer::ScriptedPeer(std::unique_ptr<Stream> end, PeerHandler handler)
    : end_(std::move(end)), handler_(std::move(handler)) {
  task_ = Task("scripted peer", [this](std::stop_token st) { serve(st); });
}

ScriptedPeer::~ScriptedPeer() {
  // Closing the end first makes a serve blocked in Read return, so the join below can finish
  // before the members go.
  Drop();
  task_.RequestStop();
  task_.Join();
}

void ScriptedPeer::serve(std::stop_token stop) {
  // Ending the session on a stop request by closing the end, which makes a blocked Read return.
  std::stop_callback onStop(stop, [this] { end_->Close(); });
  size_t next = 0;
  for (;;) {
    char prefix[4];
    if (Error err = ReadExactly(*end_, prefix, 4)) break;  // the agent hung up, or the peer was dropped
    uint32_t raw = 0;
    // Little-endian: prefix[0] is the low byte, so bytes 10 00 00 00 (hex) give 16.
    for (int i = 3; i >= 0; --i) raw = (raw << 8) | static_cast<unsigned char>(prefix[i]);
    // As signed, a value with the top bit set turns negative and falls into the bad-length branch.
    const auto length = static_cast<int32_t>(raw);
    if (length == 0) {
      std::lock_guard lock(mu_);
      ++keepAlives_;
      continue;
    }
    if (length < 0 || length > kMaxMessageLength) {
      note(Format("bad frame length %d", length));
      break;
    }
    std::string body(static_cast<size_t>(length), '\0');
    if (Error err = ReadExactly(*end_, body.data(), body.size())) {
      note(Format("frame body: %v", err));
      break;
    }
    Request req;
    if (!req.ParseFromString(body)) {
      note("undecodable request");
      break;
    }
    {
      std::lock_guard lock(mu_);
      // Recorded before the step is chosen, so WaitForRequests counts a request even when its step
      // drops the connection.
      received_.push_back(req);
      cv_.notify_all();
    }
    // The handler wins over the script; with a script, a request past its end is still recorded
    // and then the session ends.
    if (!handler_ && next >= script_.size()) break;
    // The handler runs outside mu_, so while it blocks, Received and WaitForRequests still work.
    const PeerStep step = handler_ ? handler_(req) : script_[next++];
    if (step.kind == PeerStep::Kind::kDrop) break;
    if (step.kind == PeerStep::Kind::kIgnore) continue;
    std::string frame = step.raw;
    if (step.kind == PeerStep::Kind::kAnswer) {
      const std::string reply = step.reply.SerializeAsString();
      const auto n = static_cast<uint32_t>(reply.size());
      // Same little-endian prefix as the frames read: a 300-byte reply gets 2C 01 00 00 (hex).
      frame = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff), static_cast<char>((n >> 16) & 0xff),
               static_cast<char>((n >> 24) & 0xff)};
      frame += reply;
    }
    // A failed write ends the session without a note.
    if (auto w = end_->Write(frame); !w) break;
  }
  // Every way out of the loop arrives here: the end is closed so the agent sees the end of the
  // stream, then done_ wakes WaitDone.
  end_->Close();
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_all();
}

void ScriptedPeer::note(std::string error) {
  std::lock_guard lock(mu_);
  errors_.push_back(std::move(error));
}

std::vector<Request> ScriptedPeer::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

size_t ScriptedPeer::KeepAlives() const {
  std::lock_guard lock(mu_);
  return keepAlives_;
}

bool ScriptedPeer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Waits in real time; false when fewer than n requests arrived before the timeout.
  return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

bool ScriptedPeer::WaitDone(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return done_; });
}

// Closes without mu_, so it can run while serve is blocked; serve's next read fails and the
// session ends.
void ScriptedPeer::Drop() { end_->Close(); }

std::vector<std::string> ScriptedPeer::Errors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

// ---- PipeConnector --------------------------------------------------------------

PipeConnector::~PipeConnector() {
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  {
    std::lock_guard lock(mu_);
    // Destroying a peer joins its task, which may wait on a blocked handler; doing it outside mu_
    // leaves the lock free meanwhile.
    peers.swap(peers_);
  }
  peers.clear();  // drops and joins each peer
}

// An empty script still makes a peer, which drops the connection on its first request.
void PipeConnector::Serve(std::vector<PeerStep> script) {
  std::lock_guard lock(mu_);
  plans_.push_back(Plan{std::move(script), Error(), nullptr});
}

void PipeConnector::ServeWith(PeerHandler handler) {
  std::lock_guard lock(mu_);
  plans_.push_back(Plan{std::nullopt, Error(), std::move(handler)});
}

void PipeConnector::Refuse(Error err) {
  std::lock_guard lock(mu_);
  plans_.push_back(Plan{std::nullopt, std::move(err), nullptr});
}

Result<std::shared_ptr<TrackedConnection>> PipeConnector::Connect(const std::string& host, const std::string& port,
                                                                  const Certificate* certificate,
                                                                  const std::string& authToken) {
  std::unique_ptr<Stream> agentEnd;
  {
    std::lock_guard lock(mu_);
    // Each dial is recorded before a plan is looked up, so refused and unplanned dials show in
    // Dials(); only whether a certificate was given is kept.
    dials_.push_back(Dial{host, port, certificate != nullptr, authToken});
    // Plans are used once each, in order: after Serve, Refuse(e) and three dials, the first
    // reaches peer 0, the second fails with e and the third gets ErrorNoPeer.
    if (nextPlan_ >= plans_.size()) return Fail(ErrorNoPeer);
    Plan plan = std::move(plans_[nextPlan_++]);
    if (!plan.script && !plan.handler) return Fail(plan.err);
    // The agent's end of the pipe uses the connector's clock, with the default capacity.
    auto [a, b] = Pipe(clock_);
    agentEnd = std::move(a);
    if (plan.handler) {
      peers_.push_back(std::make_unique<ScriptedPeer>(std::move(b), std::move(plan.handler)));
    } else {
      peers_.push_back(std::make_unique<ScriptedPeer>(std::move(b), std::move(*plan.script)));
    }
  }
  // Outside the lock: AUTH waits for the peer's answer.
  return EstablishConnection(std::move(agentEnd), authToken, clock_);
}

std::vector<PipeConnector::Dial> PipeConnector::Dials() const {
  std::lock_guard lock(mu_);
  return dials_;
}

ScriptedPeer* PipeConnector::Peer(size_t i) const {
  std::lock_guard lock(mu_);
  // Indexes only served dials, since refused ones add no peer; the pointer stays owned by the
  // connector until it is destroyed.
  return i < peers_.size() ? peers_[i].get() : nullptr;
}

}  // namespace ridover::protocol::testing
