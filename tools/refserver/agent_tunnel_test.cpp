// The agent's control server and back tunnel against the reference server:
// the operator's tunnelled HTTP calls reach the control API and come back as
// the API answered them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "conf/agent_context.hpp"
#include "conf/config.hpp"
#include "deamons/singleclient/testing.hpp"
#include "deamons/vadadodi/control_server.hpp"
#include "deamons/vadadodi/tunnel_start.hpp"
#include "log/log.hpp"
#include "protocol/stream.hpp"
#include "tools/refserver/server.hpp"
#include "tools/refserver/test_util.hpp"
#include "utils/filesutils/bootstrap.hpp"

namespace ridover::refserver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Calls f every 5 ms until it returns true or `limit` (20 s by default) runs out. It then calls f
// once more, so a condition that turns true just as the time ends still counts.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// The whole answer to `raw` read straight from the control API; the request
// asks the server to close the connection after it.
std::string Direct(int port, const std::string& raw) {
  auto conn = protocol::DialTCP("127.0.0.1", std::to_string(port), 10s);
  EXPECT_TRUE(conn.has_value());
  if (!conn) return {};
  (*conn)->SetDeadline(std::chrono::system_clock::now() + 10s);
  EXPECT_TRUE((*conn)->Write(raw).has_value());
  std::string out;
  char buf[4096];
  // The loop ends only when Read fails: at end of stream once the server closes, or at the 10 s
  // deadline. A request without "Connection: close" would make each call wait out the whole
  // deadline.
  for (;;) {
    auto n = (*conn)->Read(buf);
    if (!n) break;
    out.append(buf, *n);
  }
  return out;
}

// Everything after the first blank line, with no chunked decoding. For "HTTP/1.1 404 Not
// Found\r\n...\r\n\r\n404 page not found" it gives "404 page not found". An answer with no header
// end gives an empty string.
std::string Body(const std::string& http) {
  const size_t at = http.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : http.substr(at + 4);
}

// Each test gets its own temporary folder, PKI, reference server and account "ana", logged in
// through the agent's bootstrap. Then it writes settings() and calls startAgent().
class AgentTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::ResetForTest();
    // Log output is dropped, while the cache stays on.
    log::SetOutputForTest([](std::string_view) {});
    log::SetCache(true);
    auto pki = pki::Generate(dir_.path() / "pki");
    ASSERT_TRUE(pki.has_value()) << pki.error().Message();
    ::setenv("SSL_CERT_FILE", pki->caCert().c_str(), 1);
    // A bcrypt cost of 4 keeps password checks cheap enough for a test.
    auto server = Server::Start({.dataDir = dir_.path() / "data", .pki = *pki, .mgmtPort = 4443, .bcryptCost = 4});
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->CreateAccount("ana", "pw", std::nullopt).has_value());
    conf::Agent().bootstrapCertFile.Set(pki->bootstrapCert().string());
    conf::Agent().bootstrapKeyFile.Set(pki->bootstrapKey().string());
    auto login = filesutils::Login("ana", "pw", "127.0.0.1", server_->Port());
    ASSERT_TRUE(login.has_value()) << login.error().Message();
    // Keeps the issued configuration, auth token included, for NewRepository calls in the tests.
    config_ = login->configuration;

    // The agent's base folder holds the settings file. The user folder beneath it holds the
    // login's cert.pem, key.pem and the user's own Files.conf.
    base_ = dir_.path() / ".Fendro";
    user_ = base_ / "ana";
    fs::create_directories(user_);
    testing::WriteText(user_ / "cert.pem", login->cert);
    testing::WriteText(user_ / "key.pem", login->key);
    conf::Agent().baseConfigPath.Set(base_.string());
    conf::Agent().configPath.Set(user_.string());
    // StoreConfigInPath signals success with a false value, hence ASSERT_FALSE.
    ASSERT_FALSE(conf::StoreConfigInPath(config_, (user_ / "Files.conf").string()));
    source_ = dir_.path() / "source";
    fs::create_directories(source_);
  }
  void TearDown() override {
    // Stop makes Run return so the runner thread can be joined. The control server is destroyed
    // only after the join, because that thread still uses it. The control server goes before the
    // reference server.
    if (control_) control_->Stop();
    if (runner_.joinable()) runner_.join();
    control_.reset();
    server_.reset();
    log::ResetForTest();
    conf::ResetAgentForTest();
  }

  // The agent's settings: user "ana" and the repositories given as {id: status}.
  void settings(const std::map<std::string, std::string>& repos) {
    // An object from the start, so an empty map still writes "repositories": {}.
    json r = json::object();
    for (const auto& [id, status] : repos) {
      // Every repository is named "Docs" and points at the same source folder.
      r[id] = {{"Id", id}, {"Name", "Docs"}, {"Path", source_.string()}, {"Status", status}};
    }
    testing::WriteText(base_ / "Files.conf",
                       json{{"username", "ana"},
                            {"user", {{"serverIp", "127.0.0.1"}, {"serverPort", server_->Port()}}},
                            {"repositories", r},
                            {"first", false}}
                           .dump());
  }

  // Runs the control server, which starts the tunnel, and waits until the
  // tunnel is up at the reference server.
  void startAgent() {
    vadadodi::ServerOptions options;
    // Port 0 lets the system choose, and control_->Port() reports the port afterwards.
    // companionPort 1, a no-op exitProcess and a silent request log keep the agent from touching
    // the test process.
    options.port = 0;
    options.companionPort = 1;
    options.exitProcess = [](int) {};
    options.requestLog = [](std::string_view) {};
    options.clientEnv.clock = &clientClock_;
    options.clientEnv.management = &management_;
    // The tunnel runs on its own manual clock, so the test decides when its waits end. The TLS
    // connector uses real time.
    options.startTunnel = [this] {
      vadadodi::TunnelOptions t;
      t.clock = &tunnelClock_;
      t.tunnel.clock = &tunnelClock_;
      t.tunnel.connector = &connector_;
      // Read at each connection rather than captured now, because the control port is known only
      // once the server listens.
      t.tunnel.localPort = [this] { return std::to_string(control_->Port()); };
      return vadadodi::StartTunnel(std::move(t));
    };
    control_ = std::make_unique<vadadodi::CRestServer>(std::move(options));
    // Run blocks, so it gets its own thread. WaitListening makes sure a port is assigned before
    // the tunnel needs it.
    runner_ = std::thread([this] { control_->Run(); });
    ASSERT_TRUE(control_->WaitListening());
    // The tunnel's first connection waits 1 s.
    ASSERT_TRUE(Eventually([&] { return tunnelClock_.Sleepers() == 1; }));
    tunnelClock_.Advance(1s);
    ASSERT_TRUE(Eventually([&] { return server_->HasTunnel("ana"); }));
  }

  testing::TempDir dir_;
  std::unique_ptr<Server> server_;
  conf::Config config_;
  fs::path base_, user_, source_;
  ManualClock clientClock_;
  ManualClock tunnelClock_;
  protocol::TLSConnector connector_{RealClock()};
  singleclient::testing::RecordingManagement management_;
  std::unique_ptr<vadadodi::CRestServer> control_;
  std::thread runner_;
};

// A KEEP_ALIVE over the tunnel must come back as a bare OK response. A status request must return
// exactly the bytes the control API sends when asked directly.
TEST_F(AgentTunnelTest, ATunnelledStatusIsTheControlAPIsOwnAnswerByteForByte) {
  settings({});
  startAgent();
  auto keepAlive = protocol::Request();
  keepAlive.set_msgtype(protocol::Request::KEEP_ALIVE);
  auto ok = server_->TunnelExchange("ana", keepAlive);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->SerializeAsString(), [] {
    protocol::Response r;
    r.set_responsetype(protocol::Response::OK);
    return r.SerializeAsString();
  }());

  // The same bytes go both ways. "Connection: close" is what lets Direct read to end of stream.
  const std::string raw = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  auto tunnelled = server_->TunnelHTTP("ana", raw);
  ASSERT_TRUE(tunnelled.has_value()) << tunnelled.error().Message();
  const std::string direct = Direct(control_->Port(), raw);
  EXPECT_EQ(*tunnelled, direct);
  // rfind(x, 0) == 0 tests that the answer starts with x.
  EXPECT_EQ(tunnelled->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *tunnelled;
  EXPECT_NE(tunnelled->find("\r\nContent-Type: application/json; charset=utf-8\r\n"), std::string::npos);
  // Parsing both sides compares the JSON regardless of key order and spacing.
  EXPECT_EQ(json::parse(Body(*tunnelled)), json::parse(R"({"user":"ana","service_status":"","repos":[],"uploads":[]})"));

  // A route that does not exist comes back as the router's plain 404.
  auto missing = server_->TunnelHTTP("ana", "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(missing.has_value()) << missing.error().Message();
  EXPECT_EQ(missing->rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << *missing;
  EXPECT_EQ(Body(*missing), "404 page not found");
}

TEST_F(AgentTunnelTest, APauseSentThroughTheTunnelPausesTheRunningRepository) {
  // The repository is created on the server first so that its id can be written into the agent's
  // settings as "Idle".
  auto repo = filesutils::NewRepository("Docs", user_.string(), config_);
  ASSERT_TRUE(repo.has_value()) << repo.error().Message();
  settings({{*repo, "Idle"}});
  startAgent();
  auto status = [&] {
    auto r = server_->TunnelHTTP("ana", "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? json::parse(Body(*r)) : json();
  };
  // A status entry is one string of fields joined by ';': id, name, path, status, then more. Only
  // the prefix up to the status is checked.
  const std::string prefix = *repo + ";Docs;" + source_.string() + ";";
  ASSERT_EQ(status()["repos"].size(), 1u);
  EXPECT_EQ(status()["repos"][0].get<std::string>().rfind(prefix + "Idle;", 0), 0u) << status();

  const std::string form = "id=" + *repo;
  // A URL-encoded form whose Content-Length is taken from the form itself, e.g. "id=" plus a
  // 32-character id gives 35.
  auto paused = server_->TunnelHTTP("ana", "POST /repo/pause HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                               std::to_string(form.size()) + "\r\n\r\n" + form);
  ASSERT_TRUE(paused.has_value()) << paused.error().Message();
  EXPECT_EQ(paused->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *paused;
  EXPECT_EQ(Body(*paused), "{}");
  EXPECT_EQ(status()["repos"][0].get<std::string>().rfind(prefix + "Paused;", 0), 0u) << status();
  // Besides the status text, the agent's in-process client for that repository must report Paused
  // too.
  EXPECT_EQ(control_->client(*repo)->GetStatus(), "Paused");
}

TEST_F(AgentTunnelTest, ALoginAsAnotherAccountEndsTheOldTunnelAndOpensOneForTheNew) {
  settings({});
  startAgent();
  ASSERT_TRUE(server_->CreateAccount("bo", "pw2", std::nullopt).has_value());
  const std::string form = "user=bo&pass=pw2&server=127.0.0.1&port=" + server_->Port();
  // The login for "bo" goes straight to the control API, not through the tunnel.
  const std::string login = Direct(control_->Port(), "POST /user/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                     "Content-Type: application/x-www-form-urlencoded\r\n"
                                                     "Content-Length: " +
                                                         std::to_string(form.size()) +
                                                         "\r\nConnection: close\r\n\r\n" + form);
  ASSERT_EQ(login.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << login;
  const std::string key = "GET /user/key HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // The old account's server reads nothing of the new account any more.
  auto old = server_->TunnelHTTP("ana", key);
  EXPECT_FALSE(old.has_value()) << *old;
  EXPECT_FALSE(server_->HasTunnel("ana"));
  // The new account's server gets a tunnel (after the first connection's 1 s).
  ASSERT_TRUE(Eventually([&] { return tunnelClock_.Sleepers() == 1; }));
  tunnelClock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return server_->HasTunnel("bo"); }));
  auto fresh = server_->TunnelHTTP("bo", key);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
  // The key answer names "bo", showing the new tunnel reaches the agent now logged in as bo.
  EXPECT_EQ(json::parse(Body(*fresh))["user"], "bo");
}

}  // namespace
}  // namespace ridover::refserver
