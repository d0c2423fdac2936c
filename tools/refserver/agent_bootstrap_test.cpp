// The agent's own account bootstrap (Login, NewRepository) against the
// reference server: the configuration it hands out decodes into the agent's
// record, and the token in it opens an authenticated connection.
#include <gtest/gtest.h>

#include "tools/refserver/server.hpp"
#include "tools/refserver/test_util.hpp"
#include "utils/filesutils/bootstrap.hpp"

namespace ridover::refserver {
namespace {

namespace fs = std::filesystem;

TEST(AgentBootstrapTest, LoginAndNewRepositoryWithTheAgentsOwnCode) {
  testing::TempDir dir;
  auto pki = pki::Generate(dir.path() / "pki");
  ASSERT_TRUE(pki.has_value()) << pki.error().Message();
  ::setenv("SSL_CERT_FILE", pki->caCert().c_str(), 1);
  auto server = Server::Start({.dataDir = dir.path() / "data", .pki = *pki, .mgmtPort = 4443, .bcryptCost = 4});
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  ASSERT_TRUE((*server)->CreateAccount("ana", "pw", std::nullopt).has_value());

  conf::Agent().bootstrapCertFile.Set(pki->bootstrapCert().string());
  conf::Agent().bootstrapKeyFile.Set(pki->bootstrapKey().string());
  struct Reset {
    ~Reset() { conf::ResetAgentForTest(); }
  } reset;

  auto refused = filesutils::Login("ana", "wrong", "127.0.0.1", (*server)->Port());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "Login error code 1");

  // A code outside the table reaches the caller as its number.
  (*server)->faults().Override(protocol::Request::LOGIN, static_cast<protocol::ResponseType>(12), 1);
  auto unknownCode = filesutils::Login("ana", "pw", "127.0.0.1", (*server)->Port());
  ASSERT_FALSE(unknownCode.has_value());
  EXPECT_EQ(unknownCode.error().Message(), "Login error code 12");

  auto login = filesutils::Login("ana", "pw", "127.0.0.1", (*server)->Port());
  ASSERT_TRUE(login.has_value()) << login.error().Message();
  const conf::Config& config = login->configuration;
  EXPECT_EQ(config.ServerIP, "127.0.0.1");
  EXPECT_EQ(config.ServerPort, (*server)->Port());
  EXPECT_EQ(config.RestApiPort, 4443);
  EXPECT_EQ(config.BlockSize, 1048576);
  EXPECT_EQ(config.AuthToken.size(), 64u);
  EXPECT_EQ(login->cert, testing::Slurp(pki->bootstrapCert()));

  // The user folder as the login endpoint leaves it.
  fs::path user = dir.path() / "ana";
  fs::create_directories(user);
  testing::WriteText(user / "cert.pem", login->cert);
  testing::WriteText(user / "key.pem", login->key);
  auto repo = filesutils::NewRepository("My Docs", user.string(), config);
  ASSERT_TRUE(repo.has_value()) << repo.error().Message();
  EXPECT_EQ(repo->size(), 32u);
  auto repos = (*server)->store().Repositories();
  ASSERT_EQ(repos->size(), 1u);
  EXPECT_EQ(repos->front().id, *repo);
  EXPECT_EQ(repos->front().name, "My Docs");
  EXPECT_EQ(repos->front().login, "ana");

  // A token the server never issued is refused.
  conf::Config forged = config;
  forged.AuthToken = std::string(64, '0');
  auto denied = filesutils::NewRepository("x", user.string(), forged);
  ASSERT_FALSE(denied.has_value());
  EXPECT_NE(denied.error().Message().find("Auth failed"), std::string::npos) << denied.error().Message();
}

// The bootstrap pair as real servers issue it: 1024-bit RSA. It logs in and,
// kept as the user's cert.pem/key.pem, opens the authenticated connections
// that follow.
TEST(AgentBootstrapTest, A1024BitBootstrapPairServesLoginAndLaterConnections) {
  testing::TempDir dir;
  auto pki = pki::Generate(dir.path() / "pki", pki::kDefaultKeyBits, pki::kMinBootstrapKeyBits);
  ASSERT_TRUE(pki.has_value()) << pki.error().Message();
  ::setenv("SSL_CERT_FILE", pki->caCert().c_str(), 1);
  auto server = Server::Start({.dataDir = dir.path() / "data", .pki = *pki, .mgmtPort = 4443, .bcryptCost = 4});
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  ASSERT_TRUE((*server)->CreateAccount("ana", "pw", std::nullopt).has_value());
  conf::Agent().bootstrapCertFile.Set(pki->bootstrapCert().string());
  conf::Agent().bootstrapKeyFile.Set(pki->bootstrapKey().string());
  struct Reset {
    ~Reset() { conf::ResetAgentForTest(); }
  } reset;

  auto login = filesutils::Login("ana", "pw", "127.0.0.1", (*server)->Port());
  ASSERT_TRUE(login.has_value()) << login.error().Message();
  EXPECT_EQ(login->key, testing::Slurp(pki->bootstrapKey()));
  fs::path user = dir.path() / "ana";
  fs::create_directories(user);
  testing::WriteText(user / "cert.pem", login->cert);
  testing::WriteText(user / "key.pem", login->key);
  auto repo = filesutils::NewRepository("Docs", user.string(), login->configuration);
  ASSERT_TRUE(repo.has_value()) << repo.error().Message();

}

}  // namespace
}  // namespace ridover::refserver
