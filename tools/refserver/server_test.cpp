// Drives the reference server through the agent's own protocol library: TLS
// with client certificates, framed requests, and the replies the agent relies on.
#include "tools/refserver/server.hpp"

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protocol/connection.hpp"
#include "tools/refserver/restore.hpp"
#include "tools/refserver/test_util.hpp"
#include "utils/hash/murmur3/murmur3.hpp"

namespace ridover::refserver {
namespace {

namespace fs = std::filesystem;
using protocol::Request;
using protocol::Response;
using testing::Slurp;

// Reads both PEM files with Slurp and pairs them through X509KeyPair. A failed pairing is reported
// through EXPECT_TRUE with its message, so the test goes on to its later checks.
protocol::Certificate loadPair(const fs::path& cert, const fs::path& key) {
  auto c = protocol::X509KeyPair(Slurp(cert), Slurp(key));
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  return *c;
}

// Builds a request around one FileVersion, with prevversion always 0 and `keys` copied into the
// block list in the given order. The tests pass kind 1 with a block list, and kind 0 with size 0
// and an empty hash.
Request fileRequest(Request::RequestType type, const std::string& repo, const std::string& path, uint32_t kind,
                    uint64_t size, const std::string& hash, const std::vector<std::string>& keys = {}) {
  Request r;
  r.set_msgtype(type);
  auto* fv = r.mutable_fileversion();
  fv->set_path(path);
  fv->set_repoid(repo);
  fv->set_prevversion(0);
  fv->set_size(size);
  fv->set_type(kind);
  fv->set_hash(hash);
  for (const auto& k : keys) fv->add_blocks(k);
  return r;
}

// Without `content` only the key is set, which is the BLOCK_EXISTS form. With it, length is set to
// the content's byte count; a caller can overwrite that afterwards to send a length that
// disagrees.
Request blockRequest(Request::RequestType type, const std::string& key, const std::string* content = nullptr) {
  Request r;
  r.set_msgtype(type);
  r.mutable_block()->set_hash(key);
  if (content) {
    r.mutable_block()->set_content(*content);
    r.mutable_block()->set_length(static_cast<uint32_t>(content->size()));
  }
  return r;
}

// The PKI is generated once per suite and kept behind static pointers. Each test gets a fresh
// server, data folder and ManualClock.
class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the folder name gives two processes running the suite at once separate
    // folders.
    pkiDir_ = new fs::path(fs::temp_directory_path() / ("ridover-rs-pki-" + std::to_string(::getpid())));
    auto p = pki::Generate(*pkiDir_);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    pki_ = new pki::Paths(*p);
    // A second, independent PKI is used as a foreign CA. It lives inside the first folder, so the
    // single remove_all in TearDownTestSuite removes both.
    otherDir_ = new fs::path(*pkiDir_ / "other");
    ASSERT_TRUE(pki::Generate(*otherDir_).has_value());
    // The client side verifies the server against the system's roots, which
    // this points at the test CA.
    ::setenv("SSL_CERT_FILE", pki_->caCert().c_str(), 1);
  }
  // Removes the generated keys and certificates from disk before the path objects that name them
  // are freed.
  static void TearDownTestSuite() {
    fs::remove_all(*pkiDir_);
    delete pki_;
    delete pkiDir_;
    delete otherDir_;
  }

  void SetUp() override { start(); }

  // Leaves port at "0", so each start gets a free port. bcryptCost 4 keeps password hashing quick.
  // The 5000 ms reply timeout is what TunnelThatMissesItsDeadlineIsDropped advances clock_ by.
  // Stalls and tunnel deadlines run on clock_, so they pass only when a test advances it, while
  // connections keep the real clock. The function is called again after a restart on the same data
  // folder.
  void start() {
    auto s = Server::Start({.dataDir = dir_.path() / "data",
                            .pki = *pki_,
                            .mgmtPort = 4443,
                            .bcryptCost = 4,
                            .tunnelReplyTimeout = std::chrono::milliseconds(5000),
                            .clock = &clock_});
    // ASSERT inside a void helper only returns from start(); the calling test goes on with server_
    // still unset.
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    bootstrap_ = loadPair(pki_->bootstrapCert(), pki_->bootstrapKey());
  }

  // Uses the bootstrap pair unless `cert` is given. An empty token opens a connection with no
  // AUTH, which the server treats as anonymous.
  Result<std::shared_ptr<protocol::TrackedConnection>> connect(const std::string& token,
                                                               const protocol::Certificate* cert = nullptr) {
    return protocol::TimedEstablishConnection("127.0.0.1", server_->Port(), cert ? cert : &bootstrap_, token);
  }

  // The agent's login: bootstrap pair, no AUTH, one LOGIN request.
  Result<Response> login(const std::string& user, const std::string& password) {
    // Each login uses its own connection, which closes when the shared pointer goes out of scope
    // after the reply.
    auto conn = connect("");
    if (!conn) return Fail(conn.error());
    Request r;
    r.set_msgtype(Request::LOGIN);
    r.mutable_logininformation()->set_login(user);
    r.mutable_logininformation()->set_password(password);
    return (*conn)->SendRequest(r);
  }

  // Logs in and returns an authenticated connection.
  std::shared_ptr<protocol::TrackedConnection> session(const std::string& user, const std::string& password) {
    auto res = login(user, password);
    EXPECT_TRUE(res.has_value());
    if (!res) return nullptr;
    auto config = nlohmann::json::parse(res->configuration());
    auto conn = connect(config["auth_token"].get<std::string>());
    EXPECT_TRUE(conn.has_value()) << conn.error().Message();
    return conn ? *conn : nullptr;
  }

  // Sends an empty id and returns the id the server assigned in its reply.
  std::string createRepo(protocol::TrackedConnection& conn, const std::string& name) {
    Request r;
    r.set_msgtype(Request::CREATE_REPOSITORY);
    r.mutable_repository()->set_name(name);
    r.mutable_repository()->set_id("");
    auto res = conn.SendRequest(r);
    EXPECT_TRUE(res.has_value());
    EXPECT_EQ(res->responsetype(), Response::OK);
    return res->repository().id();
  }

  // On a transport failure this returns a default Response, so the caller's EXPECT on responsetype
  // still runs and fails instead of reading an empty Result.
  Response send(protocol::TrackedConnection& conn, const Request& r) {
    auto res = conn.SendRequest(r);
    EXPECT_TRUE(res.has_value()) << res.error().Message();
    return res ? *res : Response();
  }

  testing::TempDir dir_;
  ManualClock clock_;
  std::unique_ptr<Server> server_;
  protocol::Certificate bootstrap_;
  static fs::path* pkiDir_;
  static fs::path* otherDir_;
  static pki::Paths* pki_;
};
fs::path* ServerTest::pkiDir_ = nullptr;
fs::path* ServerTest::otherDir_ = nullptr;
pki::Paths* ServerTest::pki_ = nullptr;

TEST_F(ServerTest, BackupRoundTripRestoresTheFileByteForByte) {
  ASSERT_TRUE(server_->CreateAccount("alice", "s3cret", std::nullopt).has_value());
  // SetMaxBps returns an Error that is false on success. The 100000 set here comes back from
  // GET_THROTTLE further down.
  ASSERT_FALSE(server_->store().SetMaxBps("alice", 100000));

  // Login: configuration with a token, and both credential fields present.
  auto res = login("alice", "s3cret");
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  ASSERT_EQ(res->responsetype(), Response::OK);
  EXPECT_TRUE(res->has_certstring());
  EXPECT_TRUE(res->has_keystring());
  auto config = nlohmann::json::parse(res->configuration());
  EXPECT_EQ(config["server"], "127.0.0.1");
  EXPECT_EQ(config["server_port"], server_->Port());
  EXPECT_EQ(config["block_size"], 1048576);
  const std::string token = config["auth_token"];
  // The token is 64 characters long; RequestsAreCheckedAgainstTheAccount forges one of the same
  // length.
  EXPECT_EQ(token.size(), 64u);

  auto connected = connect(token);
  ASSERT_TRUE(connected.has_value()) << connected.error().Message();
  auto& conn = **connected;
  const std::string repo = createRepo(conn, "documents");
  ASSERT_FALSE(repo.empty());

  // A file of 2.5 blocks.
  const size_t blockSize = 1000;
  // Fixed seed 7 gives the same content on every run. With blockSize 1000, the loop below makes
  // blocks of 1000, 1000 and 500 bytes, so there are 3 keys.
  std::string content(2500, '\0');
  std::mt19937 rng(7);
  for (auto& c : content) c = static_cast<char>(rng());
  std::vector<std::string> keys;
  // One hasher is fed every block in order, so SumStr gives the whole file's hash. That hash is
  // what SEND_FILE is checked against, not any single block's key.
  auto hasher = murmur3::New128();
  EXPECT_EQ(send(conn, fileRequest(Request::PRESEND_FILE, repo, "dir/data.bin", 1, content.size(), "tempHash"))
                .responsetype(),
            Response::OK);
  for (size_t off = 0; off < content.size(); off += blockSize) {
    std::string block = content.substr(off, blockSize);
    std::string key = murmur3::BlockKey(block);
    hasher->Write(block);
    keys.push_back(key);
    // For each block: absent before SEND_BLOCK, present after. Each key is new to this account.
    Response exists = send(conn, blockRequest(Request::BLOCK_EXISTS, key));
    ASSERT_EQ(exists.responsetype(), Response::BLOCK_EXISTS);
    EXPECT_FALSE(exists.result());
    EXPECT_EQ(send(conn, blockRequest(Request::SEND_BLOCK, key, &block)).responsetype(), Response::OK);
    exists = send(conn, blockRequest(Request::BLOCK_EXISTS, key));
    EXPECT_TRUE(exists.has_result() && exists.result());
  }
  ASSERT_EQ(keys.size(), 3u);
  // Blocks wait for the version that names them to reach the disk.
  EXPECT_EQ(server_->blocks().Unsynced(), 3u);

  // A version whose hash does not fit its blocks is refused and not recorded.
  EXPECT_EQ(send(conn, fileRequest(Request::SEND_FILE, repo, "dir/data.bin", 1, content.size(),
                                   std::string(32, 'f'), keys))
                .responsetype(),
            Response::WRONG_HASH);
  // Right hash, but a size one byte over the blocks' total is also WRONG_HASH, so the server's
  // check covers size as well as hash.
  EXPECT_EQ(send(conn, fileRequest(Request::SEND_FILE, repo, "dir/data.bin", 1, content.size() + 1,
                                   hasher->SumStr(), keys))
                .responsetype(),
            Response::WRONG_HASH);
  // Neither refused SEND_FILE left a row behind.
  EXPECT_TRUE(server_->store().Versions(repo, std::nullopt)->empty());

  EXPECT_EQ(send(conn, fileRequest(Request::SEND_FILE, repo, "dir/data.bin", 1, content.size(), hasher->SumStr(),
                                   keys))
                .responsetype(),
            Response::OK);
  // Answered: its blocks are on disk.
  EXPECT_EQ(server_->blocks().Unsynced(), 0u);
  // Entries of kind 0 carry no blocks, size 0 and an empty hash.
  EXPECT_EQ(send(conn, fileRequest(Request::SEND_FILE, repo, "dir", 0, 0, "")).responsetype(), Response::OK);
  EXPECT_EQ(send(conn, fileRequest(Request::SEND_FILE, repo, "empty", 0, 0, "")).responsetype(), Response::OK);

  // Removal: a known path is removed, one it never had is FILE_NOT_FOUND.
  EXPECT_EQ(send(conn, fileRequest(Request::REMOVE_FILE, repo, "empty", 0, 0, "")).responsetype(), Response::OK);
  // A path that was never sent gets FILE_NOT_FOUND. A known one, like "empty" above, gets OK.
  EXPECT_EQ(send(conn, fileRequest(Request::REMOVE_FILE, repo, "never/was", 0, 0, "")).responsetype(),
            Response::FILE_NOT_FOUND);

  // Keep-alive: the configuration comes only when the hash differs.
  Request ka;
  ka.set_msgtype(Request::KEEP_ALIVE);
  // An empty hash never matches, so the first keep-alive always carries the configuration.
  ka.set_confighash("");
  Response k1 = send(conn, ka);
  ASSERT_EQ(k1.responsetype(), Response::OK);
  ASSERT_TRUE(k1.has_configuration());
  const std::string current = k1.configuration();
  // Md5Hex of the text just received is the hash the server compares with, so k2 omits the
  // configuration.
  ka.set_confighash(Md5Hex(current));
  Response k2 = send(conn, ka);
  EXPECT_FALSE(k2.has_configuration());
  EXPECT_FALSE(k2.has_fullrescan());
  EXPECT_FALSE(k2.has_sendlogs());
  // After SetConfig the next keep-alive returns this exact text, not a reformatted copy.
  const std::string next = R"({"server":"127.0.0.1","block_size":4096,"scan_interval":15})";
  ASSERT_FALSE(server_->SetConfig("alice", next));
  Response k3 = send(conn, ka);
  ASSERT_TRUE(k3.has_configuration());
  EXPECT_EQ(k3.configuration(), next);
  ka.set_confighash(Md5Hex(next));
  EXPECT_FALSE(send(conn, ka).has_configuration());

  // Orders ride on one keep-alive only.
  ASSERT_FALSE(server_->store().OrderFullRescan("alice"));
  ASSERT_FALSE(server_->store().OrderSendLogs("alice", Response::SEND_AND_UTICKET));
  Response k4 = send(conn, ka);
  EXPECT_TRUE(k4.has_fullrescan() && k4.fullrescan());
  EXPECT_EQ(k4.sendlogs(), Response::SEND_AND_UTICKET);
  Response k5 = send(conn, ka);
  EXPECT_FALSE(k5.has_fullrescan());
  EXPECT_FALSE(k5.has_sendlogs());

  // The organisation's throttle.
  Request th;
  th.set_msgtype(Request::GET_THROTTLE);
  Response t = send(conn, th);
  EXPECT_EQ(t.responsetype(), Response::OK);
  ASSERT_TRUE(t.has_maxbps());
  EXPECT_EQ(t.maxbps(), 100000u);

  // Restore.
  fs::path out = dir_.path() / "restored";
  // Restore reads the Store and BlockStore directly, with no connection. Only data.bin counts as a
  // restored file; "empty" was removed and does not appear.
  auto report = Restore(server_->store(), server_->blocks(), repo, out);
  ASSERT_TRUE(report.has_value()) << report.error().Message();
  EXPECT_TRUE(report->errors.empty());
  EXPECT_EQ(report->files, 1);
  EXPECT_EQ(Slurp(out / "dir" / "data.bin"), content);
  EXPECT_FALSE(fs::exists(out / "empty"));
}

TEST_F(ServerTest, BlocksThatDoNotMatchTheirKeyAreRefusedAndNotStored) {
  ASSERT_TRUE(server_->CreateAccount("alice", "pw", std::nullopt).has_value());
  auto conn = session("alice", "pw");
  ASSERT_TRUE(conn);
  const std::string real = "the real block";
  const std::string key = murmur3::BlockKey(real);
  const std::string forged = "something else";
  // Real key, different content: the block is refused and nothing is recorded or written under
  // that key.
  EXPECT_EQ(send(*conn, blockRequest(Request::SEND_BLOCK, key, &forged)).responsetype(), Response::WRONG_HASH);
  EXPECT_FALSE(send(*conn, blockRequest(Request::BLOCK_EXISTS, key)).result());
  EXPECT_FALSE(fs::exists(server_->blocks().PathOf(key)));

  // A length that disagrees with the content, or a key that is no key.
  Request r = blockRequest(Request::SEND_BLOCK, key, &real);
  // The content is 14 bytes but the length says 3, so the request is refused as malformed rather
  // than as a wrong hash.
  r.mutable_block()->set_length(3);
  EXPECT_EQ(send(*conn, r).responsetype(), Response::INVALID_REQUEST);
  // A key shaped like a path is refused before any file lookup.
  EXPECT_EQ(send(*conn, blockRequest(Request::BLOCK_EXISTS, "../../etc/passwd")).responsetype(),
            Response::INVALID_REQUEST);
  // The earlier refusals left nothing behind, so the same key can still be stored with its real
  // content.
  EXPECT_EQ(send(*conn, blockRequest(Request::SEND_BLOCK, key, &real)).responsetype(), Response::OK);
  EXPECT_TRUE(send(*conn, blockRequest(Request::BLOCK_EXISTS, key)).result());
}

TEST_F(ServerTest, RequestsAreCheckedAgainstTheAccount) {
  ASSERT_TRUE(server_->CreateAccount("alice", "pw", std::nullopt).has_value());
  ASSERT_TRUE(server_->CreateAccount("bob", "pw2", std::nullopt).has_value());

  // Wrong passwords and unknown logins look alike.
  EXPECT_EQ(login("alice", "nope")->responsetype(), Response::LOGIN_ERROR);
  EXPECT_EQ(login("carol", "pw")->responsetype(), Response::LOGIN_ERROR);
  // A token nobody was given.
  auto bad = connect(std::string(64, 'a'));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), protocol::ErrorAuth);

  // Without AUTH only LOGIN and AUTH are served.
  auto anon = connect("");
  ASSERT_TRUE(anon.has_value());
  Request th;
  th.set_msgtype(Request::GET_THROTTLE);
  // Without AUTH, GET_THROTTLE is PERMISSION_DENIED.
  EXPECT_EQ(send(**anon, th).responsetype(), Response::PERMISSION_DENIED);
  // Types the server does not serve.
  for (auto type : {Request::ECHO, Request::STATUS, Request::REVERSE_TUNNEL, Request::COMMAND}) {
    Request r;
    r.set_msgtype(type);
    EXPECT_EQ(send(**anon, r).responsetype(), Response::SERVER_ERROR) << FormatValue(type);
  }

  auto alice = session("alice", "pw");
  auto bob = session("bob", "pw2");
  ASSERT_TRUE(alice && bob);
  const std::string repo = createRepo(*alice, "a");
  // Bob may not write into Alice's repository, nor into one that does not exist.
  EXPECT_EQ(send(*bob, fileRequest(Request::SEND_FILE, repo, "x", 0, 0, "")).responsetype(),
            Response::PERMISSION_DENIED);
  // An unknown repository id gets the same PERMISSION_DENIED as another account's repository.
  EXPECT_EQ(send(*bob, fileRequest(Request::PRESEND_FILE, "nope", "x", 1, 0, "tempHash")).responsetype(),
            Response::PERMISSION_DENIED);
  // Paths that could climb out of a restore are refused at the door.
  for (const char* path : {"../x", "/abs", "a/../../b", "a//b", ""}) {
    EXPECT_EQ(send(*alice, fileRequest(Request::SEND_FILE, repo, path, 0, 0, "")).responsetype(),
              Response::INVALID_REQUEST)
        << path;
  }
  // Blocks stored by Alice are not Bob's.
  const std::string block = "shared?";
  const std::string key = murmur3::BlockKey(block);
  EXPECT_EQ(send(*alice, blockRequest(Request::SEND_BLOCK, key, &block)).responsetype(), Response::OK);
  // Blocks are recorded per account, so Alice's upload does not make the key known to Bob.
  EXPECT_FALSE(send(*bob, blockRequest(Request::BLOCK_EXISTS, key)).result());
  const std::string bobRepo = createRepo(*bob, "b");
  // Bob names a block only Alice sent, with the hash of no data. The reply is INVALID_REQUEST, not
  // WRONG_HASH.
  EXPECT_EQ(send(*bob, fileRequest(Request::SEND_FILE, bobRepo, "f", 1, block.size(),
                                   murmur3::New128()->SumStr(), {key}))
                .responsetype(),
            Response::INVALID_REQUEST);
}

TEST_F(ServerTest, OnlyCertificatesOfItsCaGetIn) {
  ASSERT_TRUE(server_->CreateAccount("alice", "pw", std::nullopt).has_value());
  pki::Paths other{*otherDir_};
  auto stranger = loadPair(other.bootstrapCert(), other.bootstrapKey());
  Request r;
  r.set_msgtype(Request::LOGIN);
  r.mutable_logininformation()->set_login("alice");
  r.mutable_logininformation()->set_password("pw");

  // The TLS connect reports success on the client side, but the first request fails, so a
  // certificate from another CA gets no reply.
  auto conn = connect("", &stranger);
  ASSERT_TRUE(conn.has_value());
  EXPECT_FALSE((*conn)->SendRequest(r).has_value());

  // A bare TLS connection with no client certificate fails the same way.
  auto tcp = protocol::TLSClientConnect("127.0.0.1", server_->Port(), nullptr);
  ASSERT_TRUE(tcp.has_value());
  auto bare = protocol::NewTrackedConn(std::move(*tcp));
  EXPECT_FALSE(bare->SendRequest(r).has_value());

  // A client pair the CA issued later is as good as the bootstrap pair.
  auto issued = pki::IssueClient(*pki_, "alice's agent");
  ASSERT_TRUE(issued.has_value());
  auto pair = protocol::X509KeyPair(issued->certPem, issued->keyPem);
  auto ok = connect("", &*pair);
  ASSERT_TRUE(ok.has_value());
  auto res = (*ok)->SendRequest(r);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->responsetype(), Response::OK);
}

// Plays the agent's side of a tunnel: answers KEEP_ALIVE with OK and a
// REVERSE_TUNNEL with a canned HTTP response that echoes the request, or
// nothing when told to stay silent.
class FakeTunnelAgent {
 public:
  // task_ is declared after conn_ and silent_, so both are set before run() starts on the task.
  explicit FakeTunnelAgent(std::shared_ptr<protocol::TrackedConnection> conn, bool silent = false)
      : conn_(std::move(conn)), silent_(silent), task_("fake tunnel agent", [this](std::stop_token) { run(); }) {}
  // Close comes first so that the blocked ReadMessage returns and Join can finish.
  ~FakeTunnelAgent() {
    conn_->Close();
    task_.Join();
  }

 private:
  void run() {
    for (;;) {
      Request req;
      // Any read error, including the Close from the destructor, ends the loop.
      if (conn_->ReadMessage(req)) return;
      Response res;
      if (req.msgtype() == Request::KEEP_ALIVE) {
        res.set_responsetype(Response::OK);
      } else if (req.msgtype() == Request::REVERSE_TUNNEL) {
        // Gives no reply at all, so the server's reply deadline is what ends the exchange.
        if (silent_) continue;
        res.set_responsetype(Response::OK);
        // The request's restdata is JSON-quoted into the body, so the test can find the exact
        // request text in the reply.
        const std::string body = "{\"echo\":" + nlohmann::json(req.restdata()).dump() + "}";
        res.set_restdata("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
      } else {
        // Any other request type gets SERVER_ERROR.
        res.set_responsetype(Response::SERVER_ERROR);
      }
      if (conn_->SendMessage(res)) return;
    }
  }
  std::shared_ptr<protocol::TrackedConnection> conn_;
  bool silent_;
  Task task_;
};

// Before any OFFER_TUNNEL the account has no tunnel, so TunnelHTTP fails.
TEST_F(ServerTest, TunnelCarriesKeepAlivesAndHttpRequests) {
  ASSERT_TRUE(server_->CreateAccount("alice", "pw", std::nullopt).has_value());
  EXPECT_FALSE(server_->TunnelHTTP("alice", "GET / HTTP/1.1\r\n\r\n").has_value());

  auto conn = session("alice", "pw");
  ASSERT_TRUE(conn);
  Request offer;
  offer.set_msgtype(Request::OFFER_TUNNEL);
  EXPECT_EQ(send(*conn, offer).responsetype(), Response::OK);
  ASSERT_TRUE(server_->HasTunnel("alice"));
  // The agent is created only after OK for the offer has been read, so the test's own SendRequest
  // and the agent's reader never compete for the connection.
  FakeTunnelAgent agent(conn);

  Request ka;
  ka.set_msgtype(Request::KEEP_ALIVE);
  auto k = server_->TunnelExchange("alice", ka);
  ASSERT_TRUE(k.has_value()) << k.error().Message();
  EXPECT_EQ(k->responsetype(), Response::OK);

  const std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto http = server_->TunnelHTTP("alice", request);
  ASSERT_TRUE(http.has_value()) << http.error().Message();
  EXPECT_TRUE(http->starts_with("HTTP/1.1 200 OK\r\n"));
  // Finding the JSON-quoted request in the reply shows the raw HTTP text crossed the tunnel
  // unchanged in both directions.
  EXPECT_NE(http->find(nlohmann::json(request).dump()), std::string::npos);

  // An agent must authenticate before it may offer a tunnel.
  auto anon = connect("");
  ASSERT_TRUE(anon.has_value());
  // OFFER_TUNNEL on an unauthenticated connection is refused.
  EXPECT_EQ(send(**anon, offer).responsetype(), Response::PERMISSION_DENIED);
}

// A plain TEST with its own PKI and server, because only connectionClock is manual here. Tunnel
// deadlines and stalls stay on the real clock.
TEST(ServerTunnelTest, IdleTunnelsGetAKeepAliveFrameEverySecond) {
  testing::TempDir dir;
  auto pki = pki::Generate(dir.path() / "pki");
  ASSERT_TRUE(pki.has_value());
  ::setenv("SSL_CERT_FILE", pki->caCert().c_str(), 1);
  ManualClock connections;
  auto server = Server::Start(
      {.dataDir = dir.path() / "data", .pki = *pki, .bcryptCost = 4, .connectionClock = &connections});
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  ASSERT_TRUE((*server)->CreateAccount("alice", "pw", std::nullopt).has_value());
  auto boot = loadPair(pki->bootstrapCert(), pki->bootstrapKey());
  auto loginConn = protocol::TimedEstablishConnection("127.0.0.1", (*server)->Port(), &boot, "");
  ASSERT_TRUE(loginConn.has_value());
  Request login;
  login.set_msgtype(Request::LOGIN);
  login.mutable_logininformation()->set_login("alice");
  login.mutable_logininformation()->set_password("pw");
  auto reply = (*loginConn)->SendRequest(login);
  ASSERT_TRUE(reply.has_value());
  const std::string token = nlohmann::json::parse(reply->configuration())["auth_token"];
  auto conn = protocol::TimedEstablishConnection("127.0.0.1", (*server)->Port(), &boot, token);
  ASSERT_TRUE(conn.has_value());
  Request offer;
  offer.set_msgtype(Request::OFFER_TUNNEL);
  auto ok = (*conn)->SendRequest(offer);
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->responsetype(), Response::OK);

  // Time on the connections' clock brings empty frames: two of them arrive
  // while it is moved on in 100 ms steps (each step lets the server's
  // connection task run; nothing here waits for wall-clock time to pass).
  std::atomic<bool> done{false};
  std::string frames;
  Error readErr;
  std::thread reader([&] {
    // Each empty frame arrives as four zero bytes, so 8 bytes are two frames; PlantedFaults reads
    // 12 for three.
    char buf[8];
    size_t got = 0;
    while (got < sizeof buf) {
      // Read may return fewer bytes than asked, so the loop keeps going until the buffer is full
      // or a read fails.
      auto n = (*conn)->Read(std::span<char>(buf + got, sizeof buf - got));
      if (!n) {
        readErr = n.error();
        break;
      }
      got += *n;
    }
    frames.assign(buf, got);
    done = true;
  });
  // Bounded in real time, not in steps: on a busy machine the connection's
  // task may need many steps to run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    connections.Advance(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Closing makes the reader's blocked Read fail, so join returns and the checks below report the
  // failure.
  if (!done) (*conn)->Close();  // unblocks the reader; the checks below fail
  reader.join();
  EXPECT_FALSE(readErr) << readErr.Message();
  EXPECT_EQ(frames, std::string(8, '\0'));
  (*conn)->Close();
  (*loginConn)->Close();
}

TEST_F(ServerTest, TunnelThatMissesItsDeadlineIsDropped) {
  ASSERT_TRUE(server_->CreateAccount("alice", "pw", std::nullopt).has_value());
  auto conn = session("alice", "pw");
  ASSERT_TRUE(conn);
  Request offer;
  offer.set_msgtype(Request::OFFER_TUNNEL);
  ASSERT_EQ(send(*conn, offer).responsetype(), Response::OK);
  FakeTunnelAgent agent(conn, /*silent=*/true);

  Result<std::string> result = Fail(Error::New("not run"));
  // TunnelHTTP blocks until the reply deadline, so it runs on its own thread.
  std::thread caller([&] { result = server_->TunnelHTTP("alice", "GET / HTTP/1.1\r\n\r\n"); });
  // Waits until the server sleeps on clock_ for the reply. Advancing before that point could let
  // the sleep start after the time had already passed.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // 5000 ms matches the tunnelReplyTimeout given in start(); the message below includes that
  // number.
  clock_.Advance(std::chrono::milliseconds(5000));
  caller.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().Message().find("no reply within 5000 ms"), std::string::npos) << result.error().Message();
  // The silent tunnel is also closed and forgotten.
  EXPECT_FALSE(server_->HasTunnel("alice"));
}

TEST_F(ServerTest, PlantedFaults) {
  ASSERT_TRUE(server_->CreateAccount("alice", "pw", std::nullopt).has_value());
  auto conn = session("alice", "pw");
  ASSERT_TRUE(conn);
  Request th;
  th.set_msgtype(Request::GET_THROTTLE);

  // A given request type answered with a given response type, once.
  ASSERT_FALSE(server_->faults().Apply(
      nlohmann::json::parse(R"({"override":[{"request":"GET_THROTTLE","response":"SERVER_ERROR","times":1}]})")));
  EXPECT_EQ(send(*conn, th).responsetype(), Response::SERVER_ERROR);
  EXPECT_EQ(send(*conn, th).responsetype(), Response::OK);

  // A stall holds the reply until the time has passed.
  server_->faults().Stall(Request::GET_THROTTLE, std::chrono::seconds(30), 1);
  Result<Response> stalled = Fail(Error::New("not run"));
  std::thread caller([&] { stalled = conn->SendRequest(th); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // The server's last sleep on clock_ was the full 30 s stall.
  EXPECT_EQ(clock_.SleepLog().back(), std::chrono::seconds(30));
  clock_.Advance(std::chrono::seconds(30));
  caller.join();
  ASSERT_TRUE(stalled.has_value());
  EXPECT_EQ(stalled->responsetype(), Response::OK);

  // Keep-alive frames before a reply are skipped by the reader.
  ASSERT_FALSE(server_->faults().Apply(
      nlohmann::json::parse(R"({"emptyFrames":[{"request":"GET_THROTTLE","count":3,"times":1}]})")));
  // SendMessage skips the reply reader, so the raw frames can be read byte by byte. Three frames
  // make 12 zero bytes.
  ASSERT_FALSE(conn->SendMessage(th));
  char raw[12];
  size_t got = 0;
  while (got < sizeof raw) {
    auto n = conn->Read(std::span<char>(raw + got, sizeof raw - got));
    ASSERT_TRUE(n.has_value());
    got += *n;
  }
  EXPECT_EQ(std::string(raw, sizeof raw), std::string(12, '\0'));
  Response afterFrames;
  // The reply follows the frames on the same connection.
  ASSERT_FALSE(conn->ReadMessage(afterFrames));
  EXPECT_EQ(afterFrames.responsetype(), Response::OK);
  EXPECT_EQ(send(*conn, th).responsetype(), Response::OK);  // used up

  // The second frame from now is not answered and its connection is dropped.
  server_->faults().DropAfterFrames(2);
  EXPECT_EQ(send(*conn, th).responsetype(), Response::OK);
  EXPECT_FALSE(conn->SendRequest(th).has_value());
  auto again = session("alice", "pw");
  ASSERT_TRUE(again);
  EXPECT_EQ(send(*again, th).responsetype(), Response::OK);

  // A given request type is not answered and its connection is dropped,
  // once; other types go on.
  ASSERT_FALSE(server_->faults().Apply(nlohmann::json::parse(R"({"drop":[{"request":"GET_THROTTLE","times":1}]})")));
  Request ka;
  ka.set_msgtype(Request::KEEP_ALIVE);
  EXPECT_EQ(send(*again, ka).responsetype(), Response::OK);
  EXPECT_FALSE(again->SendRequest(th).has_value());
  again = session("alice", "pw");
  ASSERT_TRUE(again);
  EXPECT_EQ(send(*again, th).responsetype(), Response::OK);

  // A malformed plan changes nothing.
  EXPECT_TRUE(server_->faults().Apply(
      nlohmann::json::parse(R"({"dropAfterFrames":1,"override":[{"request":"NO_SUCH","response":"OK"}]})")));
  EXPECT_EQ(send(*again, th).responsetype(), Response::OK);
}

TEST_F(ServerTest, StateOutlivesARestartAndStopEndsOpenConnections) {
  ASSERT_TRUE(server_->CreateAccount("alice", "pw", std::nullopt).has_value());
  auto conn = session("alice", "pw");
  ASSERT_TRUE(conn);
  const std::string repo = createRepo(*conn, "docs");
  // Stop does not wait for this client to close its connection, and the connection stops serving.
  server_->Stop();  // returns although the connection is still open
  Request th;
  th.set_msgtype(Request::GET_THROTTLE);
  EXPECT_FALSE(conn->SendRequest(th).has_value());
  server_.reset();

  // Reuses the same dir_ data folder, so the account and repository must come from disk.
  start();
  EXPECT_EQ(login("alice", "pw")->responsetype(), Response::OK);
  auto repos = server_->store().Repositories();
  ASSERT_TRUE(repos.has_value());
  ASSERT_EQ(repos->size(), 1u);
  EXPECT_EQ(repos->front().id, repo);
  EXPECT_EQ(repos->front().login, "alice");
}

}  // namespace
}  // namespace ridover::refserver
