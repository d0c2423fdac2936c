// Starting the tunnel from the user folder's key pair and configuration.
#include "deamons/vadadodi/tunnel_start.hpp"

#include <thread>

#include "conf/config.hpp"
#include "deamons/vadadodi/settings_testing.hpp"
#include "protocol/testing.hpp"

namespace ridover::vadadodi {
namespace {

using namespace std::chrono_literals;
using protocol::testing::PeerStep;

class TunnelStartTest : public SettingsTest {
 protected:
  // One PKI is built per suite and shared by its tests; if building it fails, setup stops before
  // pki_ is set.
  static void SetUpTestSuite() {
    auto made = protocol::testing::TestPKI::Make();
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    pki_ = new protocol::testing::TestPKI(std::move(*made));
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void TearDown() override {
    // The task is released before the base TearDown resets the logger and removes the folder the
    // task reads from.
    task_ = {};
    SettingsTest::TearDown();
  }

  // The messages of the error lines logged so far.
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    const std::string text = logText();
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      // Error lines start with level 9; skipping the four separators after level, time, source and
      // line leaves the message whole, so "9;t;f;3;a;b" yields "a;b".
      if (line.rfind("9;", 0) != 0) continue;
      size_t pos = 0;
      for (int i = 0; i < 4 && pos != std::string::npos; ++i) pos = line.find(';', pos + 1);
      if (pos != std::string::npos) out.push_back(line.substr(pos + 1));
    }
    return out;
  }
  bool waitForSleeps(size_t n) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      // True once the manual clock has logged at least n sleeps and a sleeper is waiting, so the
      // task is parked at its next wait; gives up after ten real seconds.
      if (clock_.SleepLog().size() >= n && clock_.Sleepers() > 0) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  static protocol::testing::TestPKI* pki_;
  ManualClock clock_;
  protocol::testing::PipeConnector connector_{RealClock()};
  Task task_;
};

protocol::testing::TestPKI* TunnelStartTest::pki_ = nullptr;

// Each missing or unusable piece is logged once a minute until it is there;
// the tunnel then dials the configured server with the pair and the token.
TEST_F(TunnelStartTest, StartsOnceTheUserFolderHoldsAPairAndAConfiguration) {
  const fs::path user = dir_ / "ana";
  conf::Config config;
  config.ServerIP = "127.0.0.1";
  config.ServerPort = "4433";
  config.AuthToken = "tok";
  struct Step {
    const char* logged;
    std::function<void()> thenFix;
  };
  // Each step names the error the current attempt logs and then makes that piece usable, so the
  // next attempt fails one step later: no user, no certificate, no key, a key of another pair, no
  // configuration.
  const Step steps[] = {
      {"Could not read cert file: nobody is logged in",
       [&] {
         fs::create_directories(user);
         conf::Agent().configPath.Set(user.string());
       }},
      {"Could not read cert file: open ", [&] { write(user / "cert.pem", pki_->client.cert); }},
      {"Could not read key file: open ", [&] { write(user / "key.pem", pki_->otherClient.key); }},
      {"Could not parse tls certificates: ", [&] { write(user / "key.pem", pki_->client.key); }},
      {"Could not load config: Error reading configuration file ",
       [&] { ASSERT_FALSE(conf::StoreConfigInPath(config, (user / "Files.conf").string())); }},
  };
  // AUTH and the offer are answered; then the peer hangs up.
  connector_.Serve({PeerStep::Answer(protocol::Response::OK), PeerStep::Answer(protocol::Response::OK)});
  TunnelOptions options;
  options.clock = &clock_;
  options.tunnel.clock = &clock_;
  options.tunnel.connector = &connector_;
  // One manual clock times both the retry waits and the tunnel's own waits, so the test drives
  // every sleep by hand.
  task_ = StartTunnel(options);

  for (size_t i = 0; i < std::size(steps); ++i) {
    ASSERT_TRUE(waitForSleeps(i + 1)) << i;
    EXPECT_EQ(clock_.SleepLog().back(), Duration(60s));
    const auto lines = errors();
    ASSERT_EQ(lines.size(), i + 1) << logText();
    EXPECT_EQ(lines.back().rfind(steps[i].logged, 0), 0u) << lines.back();
    steps[i].thenFix();
    // No dial may happen until every piece is in place.
    EXPECT_TRUE(connector_.Dials().empty());
    // After 59 s and 20 ms of real time no new attempt has logged anything; the remaining second
    // wakes the task for the next attempt.
    clock_.Advance(59s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(errors().size(), i + 1);  // once a minute, not sooner
    clock_.Advance(1s);
  }

  // Started: the tunnel's own first wait of 1 s, then the dial.
  ASSERT_TRUE(waitForSleeps(std::size(steps) + 1));
  // This sleep is the tunnel's own 1 s wait rather than a 60 s retry, which shows setupTunnel has
  // handed over to RunTunnel.
  EXPECT_EQ(clock_.SleepLog().back(), Duration(1s));
  clock_.Advance(1s);
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!connector_.Peer(0) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  // The peer must have received both AUTH and the tunnel offer before the dial and the messages
  // are checked.
  ASSERT_TRUE(connector_.Peer(0) && connector_.Peer(0)->WaitForRequests(2));
  const auto dials = connector_.Dials();
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].host, "127.0.0.1");
  EXPECT_EQ(dials[0].port, "4433");
  EXPECT_EQ(dials[0].authToken, "tok");
  EXPECT_TRUE(dials[0].withCertificate);
  const auto received = connector_.Peer(0)->Received();
  EXPECT_EQ(protocol::GetMsgType(received[0]), protocol::Request::AUTH);
  EXPECT_EQ(protocol::GetMsgType(received[1]), protocol::Request::OFFER_TUNNEL);
  size_t setupLines = 0;
  // Exactly one setup failure per step: each piece was reported once, and the running tunnel added
  // no further "Could not" line.
  for (const auto& l : errors()) setupLines += l.rfind("Could not", 0) == 0;
  EXPECT_EQ(setupLines, std::size(steps));
}

}  // namespace
}  // namespace ridover::vadadodi
