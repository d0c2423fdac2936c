/*
 * Drives Login and NewRepository against an in-process TLS peer built from a test PKI. The fixture
 * gives each test its own settings folder named after the test and points the agent's settings
 * folder at it. That folder holds the bootstrap pair under its default names and a user folder
 * "ana" with its own cert.pem and key.pem. Peers record every request they answer under a mutex,
 * so a test can compare what reached the server. The log cache is switched on, so tests can check
 * which lines were logged and at which level. Table tests call SetUp again per case to restore
 * files that a case removed or overwrote.
 */
#include "utils/filesutils/bootstrap.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "log/log.hpp"
#include "protocol/testing.hpp"

namespace ridover::filesutils {
namespace {

namespace fs = std::filesystem;
using protocol::Request;
using protocol::Response;
using protocol::testing::PemPair;
using protocol::testing::ServeRequests;
using protocol::testing::TestPeer;
using protocol::testing::TestPKI;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Writes `text` in binary mode, replacing any earlier file of that name, so the PEM bytes land
// exactly as given.
void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

class BootstrapTest : public protocol::testing::PKISuite {
 protected:

  void SetUp() override {
    // A folder per test name keeps tests from seeing each other's files; calling SetUp again
    // inside a test rewrites the same files.
    settings_ = pki_->dir / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(settings_ / "ana");
    // Relative bootstrap names now resolve inside this folder, which is where the pair is written
    // next.
    conf::Agent().baseConfigPath.Set(settings_.string());
    // The bootstrap pair in its default place inside the settings folder.
    WriteFile(settings_ / conf::kDefaultBootstrapCertFile, pki_->client.cert);
    WriteFile(settings_ / conf::kDefaultBootstrapKeyFile, pki_->client.key);
    // The user's own pair for repository work.
    WriteFile(settings_ / "ana" / "cert.pem", pki_->client.cert);
    WriteFile(settings_ / "ana" / "key.pem", pki_->client.key);
    // Keeps log lines in memory for Logged to search.
    log::SetCache(true);
  }
  void TearDown() override {
    // Clears the log cache and the agent settings so the next test starts from the defaults.
    log::ResetForTest();
    conf::ResetAgentForTest();
  }

  // A peer that demands a client certificate of the test CA and answers
  // each request with `answer`, remembering what it was asked.
  std::unique_ptr<TestPeer> Peer(std::function<Response(const Request&)> answer) {
    // The peer requires a client certificate signed by the test CA, so only a client presenting
    // the test pair gets as far as sending a request.
    auto peer = TestPeer::Start(
        pki_->server,
        [this, answer](protocol::TrackedConnection& conn, std::stop_token) {
          ServeRequests(conn, [&](const Request& req) {
            {
              // The handler runs on the peer's side while the test may call Seen, so both go
              // through mu_.
              std::lock_guard lock(mu_);
              seen_.push_back(req);
            }
            return answer(req);
          });
        },
        pki_->caPEM, /*requireClientCert=*/true);
    EXPECT_TRUE(peer.has_value()) << peer.error().Message();
    return std::move(*peer);
  }

  // Returns a copy taken under the lock.
  std::vector<Request> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  conf::Config RepoConfig(const std::string& port) {
    conf::Config c;
    c.ServerIP = "127.0.0.1";
    c.ServerPort = port;
    // The AUTH request sent on NewRepository's connection must carry this token.
    c.AuthToken = "tok-9";
    return c;
  }

  // A cached line holding `part`, at `level` ("1", "3", "5", "7", "9") when
  // one is given: the line starts with the level text and ";".
  static bool Logged(const std::string& part, const std::string& level = "") {
    auto lines = log::GetCache();
    if (!lines) return false;
    for (const auto& l : *lines)
      if (l.find(part) != std::string::npos && (level.empty() || l.rfind(level + ";", 0) == 0)) return true;
    return false;
  }

  fs::path settings_;
  std::mutex mu_;
  std::vector<Request> seen_;
};

// The cert and key flags set those fields to empty strings, because Login checks only that they
// are present. A nullopt configuration leaves the field unset.
Response LoginReply(protocol::ResponseType type, std::optional<std::string> configuration, bool cert, bool key) {
  Response r;
  r.set_responsetype(type);
  if (configuration) r.set_configuration(*configuration);
  if (cert) r.set_certstring("");
  if (key) r.set_keystring("");
  return r;
}

TEST_F(BootstrapTest, LoginSucceedsWithTheBootstrapPair) {
  auto peer = Peer([](const Request&) {
    return LoginReply(Response::OK, R"({"server":"10.0.0.5","server_port":"7000","auth_token":"t-1"})", true, true);
  });
  auto res = Login("ana", "s3cret!", "127.0.0.1", peer->Port());
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->configuration.ServerIP, "10.0.0.5");
  EXPECT_EQ(res->configuration.ServerPort, "7000");
  EXPECT_EQ(res->configuration.AuthToken, "t-1");
  // Present-but-empty cert and key strings: the bootstrap pair's bytes come back.
  EXPECT_EQ(res->cert, pki_->client.cert);
  EXPECT_EQ(res->key, pki_->client.key);

  auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);  // no AUTH on the login connection
  EXPECT_EQ(seen[0].msgtype(), Request::LOGIN);
  EXPECT_EQ(seen[0].logininformation().login(), "ana");
  EXPECT_EQ(seen[0].logininformation().password(), "s3cret!");
  // The connect line goes through log::Technical and is cached at level "3".
  EXPECT_TRUE(Logged("Logging into 127.0.0.1:" + peer->Port(), "3"));
  const auto lines = log::GetCache();
  ASSERT_TRUE(lines.has_value());
  // No cached line may hold the password.
  for (const auto& l : *lines) EXPECT_THAT(l, ::testing::Not(HasSubstr("s3cret!")));
}

TEST_F(BootstrapTest, LoginReplyFailures) {
  // Refusals are reported by the number of their response type, whatever enumerator it matches.
  // For the configuration failures `want` is unused: the checks only require a non-empty message
  // that comes from neither the exchange nor the SSL check.
  struct Case {
    const char* name;
    Response reply;
    std::string want;  // exact text, or a prefix when wantPrefix
    bool wantPrefix;
  } cases[] = {
      {"refused", LoginReply(Response::LOGIN_ERROR, "{}", true, true), "Login error code 1", false},
      {"refused with an unknown-to-us type", LoginReply(Response::NOT_IMPLEMENTED, "{}", true, true),
       "Login error code 2046", false},
      // Outside the table: still a refusal reported by its number, not a reply
      // that fails to decode.
      {"refused with a type outside the table", LoginReply(static_cast<protocol::ResponseType>(12), "{}", true, true),
       "Login error code 12", false},
      {"configuration absent", LoginReply(Response::OK, std::nullopt, true, true), "", true},
      {"configuration not JSON", LoginReply(Response::OK, "{not json", true, true), "", true},
      {"configuration of the wrong type", LoginReply(Response::OK, R"({"block_size":"big"})", true, true), "", true},
      {"keystring absent", LoginReply(Response::OK, "{}", true, false), "No SSL information send", false},
      {"certstring absent", LoginReply(Response::OK, "{}", false, true), "No SSL information send", false},
  };
  for (const auto& c : cases) {
    // A new peer per case, so each Login meets a fresh server giving this case's reply.
    auto peer = Peer([&](const Request&) { return c.reply; });
    auto res = Login("ana", "pw", "127.0.0.1", peer->Port());
    ASSERT_FALSE(res.has_value()) << c.name;
    if (c.wantPrefix) {
      // The JSON decoder's own error, returned unchanged.
      EXPECT_FALSE(res.error().Message().empty()) << c.name;
      EXPECT_THAT(res.error().Message(), ::testing::Not(StartsWith("Error while"))) << c.name;
      EXPECT_THAT(res.error().Message(), ::testing::Not(StartsWith("No SSL"))) << c.name;
    } else {
      EXPECT_EQ(res.error().Message(), c.want) << c.name;
    }
  }
}

TEST_F(BootstrapTest, LoginConnectionFailures) {
  // Unreachable: a port nobody listens on.
  std::string deadPort;
  {
    // Port "0" lets the system pick a free port; the listener goes out of scope before the dial.
    auto l = protocol::Listener::Listen("127.0.0.1", "0");
    ASSERT_TRUE(l.has_value());
    deadPort = (*l)->Port();
  }
  auto res = Login("ana", "pw", "127.0.0.1", deadPort);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(), "Could not establish a connection to 127.0.0.1:" + deadPort +
                                       " because: dial tcp 127.0.0.1:" + deadPort + ": Connection refused");

  // The exchange fails: the server reads the request and hangs up.
  {
    // This handler reads the LOGIN and returns without replying.
    auto peer = TestPeer::Start(
        pki_->server,
        [](protocol::TrackedConnection& conn, std::stop_token) {
          Request req;
          conn.ReadMessage(req);
        },
        pki_->caPEM, true);
    ASSERT_TRUE(peer.has_value());
    res = Login("ana", "pw", "127.0.0.1", (*peer)->Port());
    ASSERT_FALSE(res.has_value());
    // Only the prefix is fixed; what follows depends on how the read failed.
    EXPECT_THAT(res.error().Message(), StartsWith("Error while negotiating request: SRR:LOGIN:RM:R1::"));
  }

  // A server the agent cannot verify never sees the password.
  {
    std::atomic<int> requests{0};
    // This peer presents pki_->serverUntrusted, which the agent fails to verify, so the TLS
    // handshake fails before LOGIN is written.
    auto peer = TestPeer::Start(pki_->serverUntrusted, [&](protocol::TrackedConnection& conn, std::stop_token) {
      ServeRequests(conn, [&](const Request&) {
        ++requests;
        return LoginReply(Response::OK, "{}", true, true);
      });
    });
    ASSERT_TRUE(peer.has_value());
    res = Login("ana", "pw", "127.0.0.1", (*peer)->Port());
    ASSERT_FALSE(res.has_value());
    EXPECT_THAT(res.error().Message(), StartsWith("Error while negotiating request: SRW:LOGIN:SM:W1:"));
    EXPECT_THAT(res.error().Message(), HasSubstr("failed to verify certificate"));
    // The handler never ran, so the LOGIN with the password never reached this server.
    EXPECT_EQ(requests.load(), 0);
  }
}

TEST_F(BootstrapTest, LoginWithAnUnusableBootstrapPair) {
  struct Case {
    const char* name;
    std::function<void()> setup;
  } cases[] = {
      {"certificate file missing", [&] { fs::remove(settings_ / conf::kDefaultBootstrapCertFile); }},
      {"key file missing", [&] { fs::remove(settings_ / conf::kDefaultBootstrapKeyFile); }},
      {"key of another certificate", [&] { WriteFile(settings_ / conf::kDefaultBootstrapKeyFile, pki_->server.key); }},
      {"not PEM", [&] { WriteFile(settings_ / conf::kDefaultBootstrapCertFile, "garbage"); }},
      {"setting pointing elsewhere", [&] { conf::Agent().bootstrapCertFile.Set((settings_ / "nowhere.pem").string()); }},
  };
  for (const auto& c : cases) {
    // Restores the settings folder, both bootstrap files and the base path before each case
    // changes one of them.
    SetUp();
    c.setup();
    ::testing::internal::CaptureStdout();
    // Port "1" is never dialled: each case fails before any connection, as the last check below
    // confirms.
    auto res = Login("ana", "pw", "127.0.0.1", "1");
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(res.has_value()) << c.name;
    // A plain line on standard output (not a log line, which would carry the
    // level, time and source in front of it).
    EXPECT_THAT(out, HasSubstr("\nCould not parse tls certificates: " + res.error().Message() + "\n")) << c.name;
    // The parse failure is printed, never written to the log.
    EXPECT_FALSE(Logged("Could not parse tls certificates")) << c.name;
    EXPECT_THAT(res.error().Message(), ::testing::Not(HasSubstr("Could not establish"))) << c.name;
    // SetUp does not reset these settings, so the case that redirected the certificate file is
    // undone here.
    conf::Agent().bootstrapCertFile.Set(conf::kDefaultBootstrapCertFile);
    conf::Agent().bootstrapKeyFile.Set(conf::kDefaultBootstrapKeyFile);
  }
}

TEST_F(BootstrapTest, BootstrapSettingsResolveInsideTheSettingsFolder) {
  // The default names resolve under the test's settings folder.
  EXPECT_EQ(BootstrapCertPath(), settings_.string() + "/bootstrap-cert.pem");
  EXPECT_EQ(BootstrapKeyPath(), settings_.string() + "/bootstrap-key.pem");
  conf::Agent().bootstrapKeyFile.Set("/etc/ridover/key.pem");
  EXPECT_EQ(BootstrapKeyPath(), "/etc/ridover/key.pem");
  // A full name is judged by this platform's rules: a drive path is a name
  // like any other on POSIX.
  conf::Agent().bootstrapCertFile.Set("Z:\\pki\\client.pem");
#ifdef _WIN32
  EXPECT_EQ(BootstrapCertPath(), "Z:\\pki\\client.pem");
#else
  // Off Windows, "Z:\\pki\\client.pem" is not absolute, so it is placed under the settings folder
  // like a relative name.
  EXPECT_EQ(BootstrapCertPath(), settings_.string() + "/Z:\\pki\\client.pem");
#endif
  conf::ResetAgentForTest();
  // After the reset the settings folder is the default kSettingsFolder.
  EXPECT_EQ(BootstrapCertPath(), std::string(conf::kSettingsFolder) + "/bootstrap-cert.pem");
}

TEST_F(BootstrapTest, NewRepositorySucceeds) {
  auto peer = Peer([](const Request& req) {
    Response r;
    r.set_responsetype(Response::OK);
    // Only the CREATE_REPOSITORY reply carries an id; the AUTH request gets a plain OK.
    if (req.msgtype() == Request::CREATE_REPOSITORY) r.mutable_repository()->set_id("repo-42");
    return r;
  });
  auto id = NewRepository("My Docs", (settings_ / "ana").string(), RepoConfig(peer->Port()));
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(*id, "repo-42");
  auto seen = Seen();
  // Two requests on one connection: the AUTH sent while establishing it, then CREATE_REPOSITORY.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].msgtype(), Request::AUTH);
  EXPECT_EQ(seen[0].authtoken(), "tok-9");
  EXPECT_EQ(seen[1].msgtype(), Request::CREATE_REPOSITORY);
  EXPECT_EQ(seen[1].repository().name(), "My Docs");
  // The id field is sent, set to the empty string.
  EXPECT_TRUE(seen[1].repository().has_id());
  EXPECT_EQ(seen[1].repository().id(), "");
}

TEST_F(BootstrapTest, NewRepositoryRefusals) {
  struct Case {
    const char* name;
    std::function<Response(const Request&)> answer;
    std::string want;
  } cases[] = {
      {"permission denied",
       [](const Request& req) {
         Response r;
         // AUTH is accepted so that the refusal reaches CREATE_REPOSITORY, whose response type is
         // reported by name.
         r.set_responsetype(req.msgtype() == Request::AUTH ? Response::OK : Response::PERMISSION_DENIED);
         return r;
       },
       "Error creating repository: PERMISSION_DENIED"},
      {"OK without repository",
       [](const Request&) {
         Response r;
         r.set_responsetype(Response::OK);
         return r;
       },
       "Error creating repository: the reply carries no repository id"},
      {"OK with an empty id",
       [](const Request&) {
         Response r;
         r.set_responsetype(Response::OK);
         r.mutable_repository()->set_id("");
         return r;
       },
       "Error creating repository: the reply carries no repository id"},
      {"AUTH refused",
       [](const Request&) {
         // Refusing the AUTH fails the connection itself, so NewRepository returns before any
         // CREATE_REPOSITORY is sent.
         Response r;
         r.set_responsetype(Response::PERMISSION_DENIED);
         return r;
       },
       "Could not establish a connection to 127.0.0.1:%PORT% because: Auth failed"},
  };
  for (const auto& c : cases) {
    auto peer = Peer(c.answer);
    auto id = NewRepository("r", (settings_ / "ana").string(), RepoConfig(peer->Port()));
    ASSERT_FALSE(id.has_value()) << c.name;
    std::string want = c.want;
    // 6 is the length of "%PORT%", which is replaced by the peer's actual port.
    if (auto at = want.find("%PORT%"); at != std::string::npos) want.replace(at, 6, peer->Port());
    EXPECT_EQ(id.error().Message(), want) << c.name;
  }
}

TEST_F(BootstrapTest, NewRepositoryWithUnusableUserFiles) {
  struct Case {
    const char* name;
    const char* remove;
    const char* garble;
    // Level "9" is the level at which log::Errorf lines are cached.
    std::string logged;
  } cases[] = {
      {"no cert.pem", "cert.pem", nullptr, "9"},
      {"no key.pem", "key.pem", nullptr, "9"},
      {"garbled cert.pem", nullptr, "cert.pem", "9"},
  };
  // Indexed by i in step with cases. For the read failures only the text up to "open " is fixed;
  // for the parse failure the whole message with the returned error is expected.
  const std::string wantLog[] = {"Could not read cert file: open ", "Could not read key file: open ",
                                 "Could not parse tls certificates: "};
  int i = 0;
  for (const auto& c : cases) {
    SetUp();
    if (c.remove) fs::remove(settings_ / "ana" / c.remove);
    if (c.garble) WriteFile(settings_ / "ana" / c.garble, "-----BEGIN CERTIFICATE-----\nnope\n");
    // Port "1" is never dialled because each case fails while reading or parsing the user pair.
    auto id = NewRepository("r", (settings_ / "ana").string(), RepoConfig("1"));
    ASSERT_FALSE(id.has_value()) << c.name;
    EXPECT_TRUE(Logged(wantLog[i] + (i < 2 ? "" : id.error().Message()), c.logged)) << c.name;
    // The level is part of the line: the same text at another level is not it.
    EXPECT_FALSE(Logged(wantLog[i], "3")) << c.name;
    // The returned error is the underlying read or parse error, without the logged prefix.
    EXPECT_THAT(id.error().Message(), ::testing::Not(HasSubstr("Could not"))) << c.name;
    ++i;
  }
}

}  // namespace
}  // namespace ridover::filesutils
