#include "protocol/connection.hpp"

#include <gtest/gtest.h>

#include <array>
#include <future>

#include "log/log.hpp"
#include "protocol/testing.hpp"

namespace ridover::protocol {
namespace {

using namespace std::chrono_literals;
using testing::AdvanceWhileWaiting;
using testing::PeerStep;
using testing::PemPair;
using testing::PipeConnector;
using testing::ServeRequests;
using testing::TestPeer;
using testing::TestPKI;

class ConnectionTest : public testing::PKISuite {
 protected:
  void TearDown() override { log::ResetForTest(); }

  static Certificate ClientCert(const PemPair& p) {
    auto c = X509KeyPair(p.cert, p.key);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return *c;
  }

};

Response Reply(ResponseType t) {
  Response r;
  r.set_responsetype(t);
  return r;
}

TEST_F(ConnectionTest, AuthAcceptedWithClientCertificateThenTheConnectionServes) {
  std::promise<std::vector<Request>> seen;
  auto peer = TestPeer::Start(
      pki_->server,
      [&](TrackedConnection& conn, std::stop_token) {
        std::vector<Request> got;
        ServeRequests(conn, [&](const Request& req) {
          got.push_back(req);
          if (req.msgtype() == Request::AUTH)
            return Reply(req.authtoken() == "tok-1" ? Response::OK : Response::PERMISSION_DENIED);
          Response r = Reply(Response::OK);
          r.set_maxbps(4096);
          return r;
        });
        seen.set_value(got);
      },
      pki_->caPEM, /*requireClientCert=*/true);
  ASSERT_TRUE(peer.has_value()) << peer.error().Message();

  const Certificate cert = ClientCert(pki_->client);
  auto conn = TimedEstablishConnection("127.0.0.1", (*peer)->Port(), &cert, "tok-1");
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  EXPECT_EQ((*conn)->GetIP(), "127.0.0.1:" + (*peer)->Port());
  Request throttle;
  throttle.set_msgtype(Request::GET_THROTTLE);
  auto reply = (*conn)->SendRequest(throttle);
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(reply->maxbps(), 4096u);
  (*conn)->Close();

  auto got = seen.get_future().get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].msgtype(), Request::AUTH);
  EXPECT_EQ(got[0].authtoken(), "tok-1");
  EXPECT_EQ(got[1].msgtype(), Request::GET_THROTTLE);
  EXPECT_TRUE((*peer)->Errors().empty());
}

TEST_F(ConnectionTest, AuthRefusedGivesErrorAuthAndAClosedConnection) {
  std::promise<std::string> after;
  auto peer = TestPeer::Start(pki_->server, [&](TrackedConnection& conn, std::stop_token) {
    Request req;
    if (conn.ReadMessage(req) || conn.SendMessage(Reply(Response::PERMISSION_DENIED))) {
      after.set_value("exchange failed");
      return;
    }
    // The agent hangs up: the next read ends.
    Error err = conn.ReadMessage(req);
    after.set_value(err ? "ended" : "got another request");
  });
  ASSERT_TRUE(peer.has_value());
  auto conn = TimedEstablishConnection("127.0.0.1", (*peer)->Port(), nullptr, "bad");
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error() == ErrorAuth);
  EXPECT_EQ(conn.error().Message(), "Auth failed");
  auto f = after.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "ended");
}

TEST_F(ConnectionTest, EmptyTokenSendsNothing) {
  std::promise<std::string> first;
  auto peer = TestPeer::Start(pki_->server, [&](TrackedConnection& conn, std::stop_token) {
    Request req;
    Error err = conn.ReadMessage(req);
    first.set_value(err ? "nothing" : CompactText(req));
  });
  ASSERT_TRUE(peer.has_value());
  {
    auto conn = TimedEstablishConnection("127.0.0.1", (*peer)->Port(), nullptr, "");
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  }  // dropped: closed without a word
  auto f = first.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "nothing");
}

TEST_F(ConnectionTest, AuthThatCannotBeAnsweredIsLoggedAndReturned) {
  auto peer = TestPeer::Start(pki_->server, [&](TrackedConnection& conn, std::stop_token) {
    Request req;
    conn.ReadMessage(req);  // read the AUTH, then hang up without a reply
  });
  ASSERT_TRUE(peer.has_value());
  log::SetCache(true);
  auto conn = TimedEstablishConnection("127.0.0.1", (*peer)->Port(), nullptr, "tok");
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Message().rfind("SRR:AUTH:RM:R1::", 0), 0u) << conn.error().Message();
  auto lines = log::GetCache();
  ASSERT_TRUE(lines.has_value());
  bool logged = false;
  for (const auto& l : *lines)
    if (l.find("Error sending auth token: SRR:AUTH:") != std::string::npos && l.rfind("3;", 0) == 0) logged = true;
  EXPECT_TRUE(logged);
}

// Verification is never switched off: a server certificate that does not
// chain to a trusted root, or that names another host, fails the connection;
// so does a client certificate the server does not accept.
TEST_F(ConnectionTest, UntrustedOrMisnamedPeersAreRejected) {
  struct Case {
    const char* name;
    const PemPair* server;
    std::string host;
    const PemPair* client;
    bool requireClient;
    bool ok;
    std::string errPart;
  } cases[] = {
      {"trusted, by IP", &pki_->server, "127.0.0.1", nullptr, false, true, ""},
      {"trusted, by name", &pki_->server, "localhost", nullptr, false, true, ""},
      {"other CA", &pki_->serverUntrusted, "127.0.0.1", nullptr, false, false, "failed to verify certificate"},
      {"name mismatch", &pki_->serverIPOnly, "localhost", nullptr, false, false, "failed to verify certificate"},
      // The server's refusal reaches the agent either as a broken write or as
      // the alert on its first read, whichever comes first.
      {"client certificate missing", &pki_->server, "127.0.0.1", nullptr, true, false, ":AUTH:"},
      {"client certificate of another CA", &pki_->server, "127.0.0.1", &pki_->otherClient, true, false, ":AUTH:"},
  };
  for (const auto& c : cases) {
    auto peer = TestPeer::Start(
        *c.server,
        [](TrackedConnection& conn, std::stop_token) {
          ServeRequests(conn, [](const Request&) { return Reply(Response::OK); });
        },
        c.requireClient ? pki_->caPEM : "", c.requireClient);
    ASSERT_TRUE(peer.has_value());
    std::optional<Certificate> cert;
    if (c.client) cert = ClientCert(*c.client);
    auto conn = TimedEstablishConnection(c.host, (*peer)->Port(), cert ? &*cert : nullptr, "tok");
    EXPECT_EQ(conn.has_value(), c.ok) << c.name << ": " << (conn ? "" : conn.error().Message());
    if (!c.ok && !conn) {
      EXPECT_NE(conn.error().Message().find(c.errPart), std::string::npos) << c.name << ": " << conn.error().Message();
      EXPECT_FALSE(conn.error() == ErrorAuth) << c.name;
    }
  }
}

TEST_F(ConnectionTest, WritingToAPeerThatLeftIsAnErrorNotASignal) {
  std::promise<void> gone;
  auto peer = TestPeer::Start(pki_->server, [&](TrackedConnection& conn, std::stop_token) {
    Request req;
    conn.ReadMessage(req);  // completes the handshake, then hangs up
    conn.Close();
    gone.set_value();
  });
  ASSERT_TRUE(peer.has_value());
  auto conn = TimedEstablishConnection("127.0.0.1", (*peer)->Port(), nullptr, "");
  ASSERT_TRUE(conn.has_value());
  (*conn)->LiftBudgetForTesting(true);
  Request ka;
  ka.set_msgtype(Request::KEEP_ALIVE);
  ASSERT_FALSE((*conn)->SendMessage(ka));
  gone.get_future().wait();
  // Without MSG_NOSIGNAL under TLS the second or third write would raise
  // SIGPIPE and end the test program.
  Error err;
  ka.set_freemsg(std::string(100000, 'x'));
  for (int i = 0; i < 50 && !err; ++i) err = (*conn)->SendMessage(ka);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("SM:W", 0), 0u) << err.Message();
}

TEST_F(ConnectionTest, ReadDeadlineIsSixtySecondsPerPrefix) {
  // A server that accepts and then says nothing.
  auto peer = TestPeer::Start(pki_->server, [&](TrackedConnection& conn, std::stop_token) {
    char b[1];
    (void)conn.Read(b);  // runs the handshake, then waits for a word that never comes
  });
  ASSERT_TRUE(peer.has_value());
  ManualClock clock(std::chrono::system_clock::now());
  auto conn = TimedEstablishConnection("127.0.0.1", (*peer)->Port(), nullptr, "", clock);
  ASSERT_TRUE(conn.has_value());
  auto read = std::async(std::launch::async, [&] {
    Response r;
    return (*conn)->ReadMessage(r);
  });
  struct CloseFirst {  // on an early return, end the read before `read` joins it
    TrackedConnection& c;
    ~CloseFirst() { c.Close(); }
  } closeFirst{**conn};
  // Move the clock a second at a time while the read waits: it must give up
  // at the 60 s deadline, not before.
  const int seconds = AdvanceWhileWaiting(clock, 1s, 120, [&] { return read.wait_for(0s) == std::future_status::ready; });
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  EXPECT_GE(seconds, 60);
  EXPECT_LE(seconds, 61);
  const std::string msg = read.get().Message();
  EXPECT_EQ(msg.rfind("RM:R1::", 0), 0u) << msg;
  EXPECT_NE(msg.find("i/o timeout"), std::string::npos) << msg;
}

// A TCP relay between the agent and a test peer that, once told, passes on
// only the next few bytes from the peer and holds back the rest: a TLS record
// cut in two, as a stalled server leaves it.
class StallingRelay {
 public:
  static std::unique_ptr<StallingRelay> Start(const std::string& peerPort) {
    auto l = Listener::Listen("127.0.0.1", "0");
    if (!l) return nullptr;
    std::unique_ptr<StallingRelay> r(new StallingRelay());
    r->listener_ = std::move(*l);
    r->peerPort_ = peerPort;
    StallingRelay* self = r.get();
    r->accept_ = Task("relay", [self](std::stop_token) { self->run(); });
    return r;
  }
  ~StallingRelay() {
    listener_->Close();
    {
      std::lock_guard lock(mu_);
      if (agent_) agent_->Close();
      if (peer_) peer_->Close();
    }
    accept_.Join();
  }
  std::string Port() const { return listener_->Port(); }
  void PassOnly(int64_t n) { allowance_.store(n); }

 private:
  StallingRelay() = default;
  void run() {
    auto agent = listener_->Accept();
    if (!agent) return;
    auto peer = DialTCP("127.0.0.1", peerPort_, 10s);
    if (!peer) return;
    {
      std::lock_guard lock(mu_);
      agent_ = std::move(*agent);
      peer_ = std::move(*peer);
    }
    Task up("relay up", [this](std::stop_token) { copy(*agent_, *peer_, nullptr); });
    copy(*peer_, *agent_, &allowance_);
    agent_->Close();
    peer_->Close();
  }
  static void copy(Stream& from, Stream& to, std::atomic<int64_t>* allowance) {
    std::array<char, 16384> buf;
    for (;;) {
      auto n = from.Read(buf);
      if (!n) return;
      size_t pass = *n;
      if (allowance && allowance->load() >= 0) {
        pass = std::min<size_t>(pass, static_cast<size_t>(allowance->load()));
        allowance->fetch_sub(static_cast<int64_t>(pass));
      }
      if (pass > 0 && !to.Write(std::string_view(buf.data(), pass))) return;
    }
  }

  std::unique_ptr<Listener> listener_;
  std::string peerPort_;
  std::mutex mu_;
  std::unique_ptr<Stream> agent_;
  std::unique_ptr<Stream> peer_;
  std::atomic<int64_t> allowance_{-1};  // -1: pass everything
  Task accept_;
};

TEST_F(ConnectionTest, ReadDeadlineHoldsWhenTheServerStopsInsideATLSRecord) {
  auto peer = TestPeer::Start(pki_->server, [](TrackedConnection& conn, std::stop_token) {
    ServeRequests(conn, [](const Request& req) {
      Response r = Reply(Response::OK);
      if (req.has_freemsg()) r.set_freemsg(std::string(300000, 'r'));  // many TLS records
      return r;
    });
  });
  ASSERT_TRUE(peer.has_value());
  auto relay = StallingRelay::Start((*peer)->Port());
  ASSERT_TRUE(relay);
  ManualClock clock(std::chrono::system_clock::now());
  auto conn = TimedEstablishConnection("127.0.0.1", relay->Port(), nullptr, "", clock);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  Request throttle;
  throttle.set_msgtype(Request::GET_THROTTLE);
  (*conn)->LiftBudgetForTesting(true);
  Request big = throttle;
  big.set_freemsg("large reply, please");
  auto bigReply = (*conn)->SendRequest(big);  // records arrive in pieces and are waited for
  ASSERT_TRUE(bigReply.has_value()) << bigReply.error().Message();
  EXPECT_EQ(bigReply->freemsg().size(), 300000u);

  relay->PassOnly(10);  // a record header and the first bytes of its body
  auto read = std::async(std::launch::async, [&] { return (*conn)->SendRequest(throttle); });
  struct CloseFirst {
    TrackedConnection& c;
    ~CloseFirst() { c.Close(); }
  } closeFirst{**conn};
  const int seconds = AdvanceWhileWaiting(clock, 1s, 120, [&] { return read.wait_for(0s) == std::future_status::ready; });
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready) << "the read ignored its deadline";
  EXPECT_GE(seconds, 60);
  EXPECT_LE(seconds, 61);
  auto reply = read.get();
  ASSERT_FALSE(reply.has_value());
  const std::string msg = reply.error().Message();
  EXPECT_EQ(msg.rfind("SRR:GET_THROTTLE:RM:R1::", 0), 0u) << msg;
  EXPECT_NE(msg.find("i/o timeout"), std::string::npos) << msg;
}

TEST_F(ConnectionTest, ConnectFailureIsReturnedUnchanged) {
  // A port that was free a moment ago: nothing listens there.
  std::string port;
  {
    auto l = Listener::Listen("127.0.0.1", "0");
    ASSERT_TRUE(l.has_value());
    port = (*l)->Port();
  }
  auto s = TLSClientConnect("127.0.0.1", port, nullptr);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "dial tcp 127.0.0.1:" + port + ": Connection refused");
  auto c = TimedEstablishConnection("127.0.0.1", port, nullptr, "tok");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "dial tcp 127.0.0.1:" + port + ": Connection refused");
}

TEST_F(ConnectionTest, KeepAliveFramesTravelOverTLSOnTheInjectedClock) {
  std::promise<std::string> seen;
  auto peer = TestPeer::Start(pki_->server, [&](TrackedConnection& conn, std::stop_token) {
    Request req;
    if (conn.ReadMessage(req)) return;  // OFFER_TUNNEL
    conn.SendMessage(Reply(Response::OK));
    char frame[4] = {1, 1, 1, 1};
    size_t got = 0;
    while (got < 4) {
      auto n = conn.Read(std::span<char>(frame + got, 4 - got));
      if (!n) return;
      got += *n;
    }
    if (conn.ReadMessage(req)) return;
    seen.set_value(std::string(frame, 4) + Format("%v", GetMsgType(req)));
    conn.SendMessage(Reply(Response::OK));
  });
  ASSERT_TRUE(peer.has_value());
  ManualClock clock(std::chrono::system_clock::now());
  auto conn = TimedEstablishConnection("127.0.0.1", (*peer)->Port(), nullptr, "", clock);
  ASSERT_TRUE(conn.has_value());
  Request offer;
  offer.set_msgtype(Request::OFFER_TUNNEL);
  ASSERT_TRUE((*conn)->SendRequest(offer).has_value());
  (*conn)->StartKeepAlive();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  const size_t before = clock.SleepCalls();
  clock.Advance(kKeepAliveTick);
  ASSERT_TRUE(clock.WaitForSleepCalls(before + 1));  // upKeep has written and sleeps again
  Request ka;
  ka.set_msgtype(Request::KEEP_ALIVE);  // ends keep-alive
  auto r = (*conn)->SendRequest(ka);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), std::string(4, '\0') + "KEEP_ALIVE");
}

// The product's connector is TimedEstablishConnection on the clock it was
// given: AUTH travels, and the connection's timers run on that clock.
TEST_F(ConnectionTest, TLSConnectorAuthenticatesOnItsClock) {
  auto peer = TestPeer::Start(pki_->server, [](TrackedConnection& conn, std::stop_token) {
    ServeRequests(conn, [](const Request& req) {
      return Reply(req.authtoken() == "tok-1" ? Response::OK : Response::PERMISSION_DENIED);
    });
  });
  ASSERT_TRUE(peer.has_value());
  ManualClock clock(std::chrono::system_clock::now());
  TLSConnector tls(clock);
  Connector& seam = tls;
  auto refused = seam.Connect("127.0.0.1", (*peer)->Port(), nullptr, "wrong");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error() == ErrorAuth) << refused.error().Message();
  auto conn = seam.Connect("127.0.0.1", (*peer)->Port(), nullptr, "tok-1");
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  EXPECT_TRUE(clock.WaitForSleepers(1)) << "the connection's upKeep does not sleep on the connector's clock";
  (*conn)->Close();
}

// ---- the connector seam, over in-memory streams ------------------------------

Request Req(RequestType t) {
  Request r;
  r.set_msgtype(t);
  return r;
}

std::vector<RequestType> Types(const std::vector<Request>& reqs) {
  std::vector<RequestType> out;
  for (const auto& r : reqs) out.push_back(GetMsgType(r));
  return out;
}

// What the repository client does with its connector: connect, send, lose the
// connection, connect again and send again, all against a scripted peer.
TEST(PipeConnectorTest, AScriptedPeerAnswersAndADroppedConnectionIsDialledAgain) {
  ManualClock clock;
  PipeConnector connector(clock);
  Response throttle = Reply(Response::OK);
  throttle.set_maxbps(4096);
  connector.Serve({PeerStep::Answer(Response::OK), PeerStep::Answer(throttle), PeerStep::Drop()});
  connector.Serve({PeerStep::Answer(Response::OK), PeerStep::Answer(Response::OK)});
  Connector& seam = connector;  // what the repository client holds

  auto conn = seam.Connect("backup.example", "443", nullptr, "tok-1");
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  auto reply = (*conn)->SendRequest(Req(Request::GET_THROTTLE));
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(reply->maxbps(), 4096u);

  // The peer reads the next request and hangs up instead of answering.
  auto lost = (*conn)->SendRequest(Req(Request::KEEP_ALIVE));
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().Message().rfind("SRR:KEEP_ALIVE:RM:R1::", 0), 0u) << lost.error().Message();
  (*conn)->Close();

  auto again = seam.Connect("backup.example", "443", nullptr, "tok-1");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  auto resent = (*again)->SendRequest(Req(Request::KEEP_ALIVE));
  ASSERT_TRUE(resent.has_value()) << resent.error().Message();
  EXPECT_EQ(resent->responsetype(), Response::OK);

  ASSERT_EQ(connector.Dials().size(), 2u);
  for (const auto& d : connector.Dials()) {
    EXPECT_EQ(d.host + ":" + d.port, "backup.example:443");
    EXPECT_EQ(d.authToken, "tok-1");
  }
  const auto first = connector.Peer(0)->Received();
  EXPECT_EQ(Types(first), (std::vector<RequestType>{Request::AUTH, Request::GET_THROTTLE, Request::KEEP_ALIVE}));
  EXPECT_EQ(first[0].authtoken(), "tok-1");
  EXPECT_EQ(Types(connector.Peer(1)->Received()), (std::vector<RequestType>{Request::AUTH, Request::KEEP_ALIVE}));
  EXPECT_TRUE(connector.Peer(0)->Errors().empty());
}

// The steps after the dial are the product's own: AUTH and its refusal, no
// AUTH without a token; a dial that fails returns its error unchanged.
TEST(PipeConnectorTest, DialAndAuthOutcomes) {
  const Error unreachable = Error::New("dial tcp backup.example:443: i/o timeout");
  struct Case {
    const char* name;
    std::function<void(PipeConnector&)> plan;
    std::string token;
    Error want;  // ok: connected
    std::vector<RequestType> peerSaw;
  } cases[] = {
      {"auth accepted", [](PipeConnector& c) { c.Serve({PeerStep::Answer(Response::OK)}); }, "tok", {},
       {Request::AUTH}},
      {"auth refused", [](PipeConnector& c) { c.Serve({PeerStep::Answer(Response::PERMISSION_DENIED)}); }, "tok",
       ErrorAuth, {Request::AUTH}},
      {"no token, no auth", [](PipeConnector& c) { c.Serve({}); }, "", {}, {}},
      {"dial refused", [&](PipeConnector& c) { c.Refuse(unreachable); }, "tok", unreachable, {}},
      {"nobody listens", [](PipeConnector&) {}, "tok", PipeConnector::ErrorNoPeer, {}},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    PipeConnector connector(clock);
    c.plan(connector);
    auto conn = connector.Connect("backup.example", "443", nullptr, c.token);
    if (!c.want) {
      ASSERT_TRUE(conn.has_value()) << c.name << ": " << conn.error().Message();
      (*conn)->Close();
    } else {
      ASSERT_FALSE(conn.has_value()) << c.name;
      EXPECT_TRUE(conn.error() == c.want) << c.name << ": " << conn.error().Message();
    }
    if (auto* peer = connector.Peer(0)) {
      // Every outcome leaves the peer's end closed by the agent.
      ASSERT_TRUE(peer->WaitDone()) << c.name;
      EXPECT_EQ(Types(peer->Received()), c.peerSaw) << c.name;
    } else {
      EXPECT_TRUE(c.peerSaw.empty()) << c.name;
    }
  }
}

// A peer can send bytes no server should: a length prefix over the limit
// fails the request as a refused length.
TEST(PipeConnectorTest, ABrokenFrameFromThePeerFailsTheRequest) {
  ManualClock clock;
  PipeConnector connector(clock);
  connector.Serve({PeerStep::Raw(std::string("\xff\xff\xff\x7f", 4))});
  auto conn = connector.Connect("backup.example", "443", nullptr, "");
  ASSERT_TRUE(conn.has_value());
  auto reply = (*conn)->SendRequest(Req(Request::GET_THROTTLE));
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(Is(reply.error(), ErrorMessageLength)) << reply.error().Message();
  EXPECT_EQ(reply.error().Message().rfind("SRR:GET_THROTTLE:RM:", 0), 0u) << reply.error().Message();
}

// A server that reads a request and says nothing: the reply's read gives up at
// its 60 s deadline on the injected clock, which is how the repository client
// learns to reconnect.
TEST(PipeConnectorTest, ASilentPeerTimesTheReadOutOnTheInjectedClock) {
  ManualClock clock;
  PipeConnector connector(clock);
  connector.Serve({PeerStep::Ignore()});
  auto conn = connector.Connect("backup.example", "443", nullptr, "");
  ASSERT_TRUE(conn.has_value());
  auto read = std::async(std::launch::async, [&] { return (*conn)->SendRequest(Req(Request::GET_THROTTLE)); });
  struct CloseFirst {
    TrackedConnection& c;
    ~CloseFirst() { c.Close(); }
  } closeFirst{**conn};
  ASSERT_TRUE(connector.Peer(0)->WaitForRequests(1));
  // The read sets its deadline a moment after the request went out: move the
  // clock a second at a time once it waits.
  const int seconds = AdvanceWhileWaiting(clock, 1s, 120, [&] { return read.wait_for(0s) == std::future_status::ready; });
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  EXPECT_GE(seconds, 60);
  EXPECT_LE(seconds, 61);
  auto reply = read.get();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().Message().rfind("SRR:GET_THROTTLE:RM:R1::", 0), 0u) << reply.error().Message();
  EXPECT_TRUE(Is(reply.error(), ErrorTimeout)) << reply.error().Message();
}

}  // namespace
}  // namespace ridover::protocol
