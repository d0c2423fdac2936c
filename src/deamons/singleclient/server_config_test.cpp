/*
 * Tests for the keep-alive check-in and for throttling, each against a scripted peer. connected()
 * puts an OK answer for AUTH in front of the script, builds a client with its own address and
 * token, and runs the first reconnect on a thread, releasing its 1 s wait on the manual clock.
 * Every later PeerStep answers the next request in order. When a configuration is applied, that
 * means the keep-alive first and then the throttle query. Log lines are cached, so tests count
 * them or search their text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "deamons/singleclient/client.hpp"
#include "deamons/singleclient/testing.hpp"
#include "log/log.hpp"
#include "protocol/testing.hpp"

namespace ridover::singleclient {
namespace {

namespace stdfs = std::filesystem;
using protocol::Response;
using protocol::testing::PeerStep;
using protocol::testing::PipeConnector;


// An empty string leaves the configuration member out, so checkConfig has nothing to apply.
Response keepAliveReply(const std::string& configuration) {
  Response r;
  r.set_responsetype(Response::OK);
  if (!configuration.empty()) r.set_configuration(configuration);
  return r;
}

// The answer to the throttle query carrying the organisation's limit, where 0 imposes none.
Response throttleReply(uint64_t maxBps) {
  Response r;
  r.set_responsetype(Response::OK);
  r.set_maxbps(maxBps);
  return r;
}

class ServerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() / ("ridover-srvconf-" + std::to_string(std::random_device{}()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::create_directories(dir_);
    log::SetCache(true);
    // The configuration is stored under this folder, which is where the tests later read
    // Files.conf.
    conf::Agent().configPath.Set(dir_.string());
  }
  void TearDown() override {
    log::ResetForTest();
    conf::ResetAgentForTest();
    stdfs::remove_all(dir_);
  }
  // A connected client whose server follows `script`.
  std::shared_ptr<SingleClient> connected(std::vector<PeerStep> script, const State& status = "Idle") {
    // The connection's AUTH request takes the first answer, so `script` starts with the first
    // request the client itself sends.
    script.insert(script.begin(), PeerStep::Answer(Response::OK));  // AUTH
    connector_.Serve(std::move(script));
    Environment env;
    env.connector = &connector_;
    env.clock = &clock_;
    env.management = &management_;
    conf::Config c;
    c.ServerIP = "10.1.1.1";
    c.ServerPort = "4433";
    c.AuthToken = "tok-own";
    auto cl = SingleClient::New("repo-1", "/data", dir_.string(), c, env);
    cl->SetStatus(status);
    // reconnect must run under networkLock and first sleeps 1 s on the manual clock, so the test
    // waits for that sleeper, advances the clock by 1 s and then joins the thread.
    std::thread t([&] {
      std::lock_guard g(cl->link().networkLock);
      cl->link().reconnect();
    });
    EXPECT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(std::chrono::seconds(1));
    t.join();
    return cl;
  }
  // All cached lines run together; with no cache the result is empty.
  std::string allLines() {
    std::string out;
    for (const auto& l : log::GetCache().value_or(std::vector<std::string>{})) out += l;
    return out;
  }

  stdfs::path dir_;
  ManualClock clock_;
  // The connections run on real time, so the manual clock's only sleepers are the link's own
  // waits.
  PipeConnector connector_{RealClock()};
  testing::RecordingManagement management_;
};

// The stricter nonzero limit wins. Org 100000 against a user limit of 20480 gives 20480, and org
// 10000 against 20480 gives 10000. With throttling off, or a packet size of -1, the user limit is
// 0, so the org limit (10000 or 5000) applies. With org 0 the user limit stands.
TEST_F(ServerConfigTest, ThrottlingTakesTheStricterLimit) {
  const struct {
    uint64_t org;
    bool throttling;
    int32_t packet;
    uint64_t want;
  } cases[] = {
      {0, false, 0, 0},         {100000, true, 20480, 20480}, {10000, true, 20480, 10000},
      {10000, false, 20480, 10000}, {0, true, 20480, 20480},  {5000, true, -1, 5000},
  };
  for (const auto& c : cases) {
    auto cl = connected({PeerStep::Answer(throttleReply(c.org))});
    conf::Config cfg = *cl->config();
    cfg.Throttling = c.throttling;
    cfg.NetworkPacketSize = c.packet;
    cl->SetThrottling(cfg);
    EXPECT_EQ(cl->link().throttling(), c.want) << c.org << " " << c.throttling << " " << c.packet;
    // SetThrottling ends with a reconnect, which puts the limit on the live connection as well.
    EXPECT_EQ(cl->link().connection()->MaxUpSpeed(), c.want);
  }
  // No answer worth reading: the organisation imposes nothing.
  log::ResetForTest();
  log::SetCache(true);
  // A refused throttle query is not OK, so the org limit stays 0 and is logged as such once.
  auto cl = connected({PeerStep::Answer(Response::PERMISSION_DENIED)});
  cl->SetThrottling(*cl->config());
  EXPECT_EQ(cl->link().throttling(), 0u);
  EXPECT_EQ(testing::LogLines("Org throttling is 0"), 1);
}

// On the first check-in the new configuration moves "Idle" to "ConfigChanged" and straight back,
// and no step is requested since no work was stopped meanwhile. The token is kept from the old
// configuration because the received text has none, and the text's hash is adopted by the client
// and the agent.
TEST_F(ServerConfigTest, ANewConfigurationOnTheFirstKeepAliveLeavesTheClientIdle) {
  const std::string text = R"({"server_ip":"10.1.1.1","server_port":"4433","scan_interval":30})";
  auto cl = connected({PeerStep::Answer(keepAliveReply(text)), PeerStep::Answer(throttleReply(0))});
  EXPECT_FALSE(cl->checkConfig(/*first=*/true));
  EXPECT_EQ(cl->GetStatus(), "Idle");
  EXPECT_FALSE(cl->steps().gonnaDoStep());
  EXPECT_EQ(cl->config()->ScanInterval, 30);
  EXPECT_EQ(cl->config()->AuthToken, "tok-own") << "the token is carried over";
  EXPECT_EQ(testing::LogLines("Parsing exclusions"), 1);
  EXPECT_EQ(cl->configHash(), conf::MD5String(text));
  EXPECT_EQ(conf::Agent().ConfigHash.Get(), conf::MD5String(text));
  auto stored = conf::LoadConfig((dir_ / "Files.conf").string());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->ScanInterval, 30);
  // The peer saw AUTH with the client's token, then a keep-alive carrying an empty hash, as no
  // configuration had been adopted yet.
  const auto req = connector_.Peer(0)->Received();
  ASSERT_GE(req.size(), 2u);
  EXPECT_EQ(protocol::GetMsgType(req[0]), protocol::Request::AUTH);
  EXPECT_EQ(req[0].authtoken(), "tok-own");
  EXPECT_EQ(protocol::GetMsgType(req[1]), protocol::Request::KEEP_ALIVE);
  EXPECT_EQ(req[1].confighash(), "");
}

// Later check-ins. "Idle" and "Working" become "ConfigChanged", "Paused" with an empty service
// status is released to "ConfigChanged", and a nonempty status holds the client in "Paused". A
// status of "" matches none of these and stays unchanged.
TEST_F(ServerConfigTest, StatusChangesOnLaterKeepAlives) {
  const struct {
    State before;
    std::string serviceStatus;
    State after;
    const char* line;
  } cases[] = {
      {"Idle", "", "ConfigChanged", nullptr},
      {"Working", "", "ConfigChanged", nullptr},
      {"Paused", "", "ConfigChanged", "Central wants us to go go go!"},
      {"Idle", "hold", "Paused", "Central wants us to hold"},
      {"", "", "", nullptr},
  };
  for (const auto& c : cases) {
    log::ResetForTest();
    log::SetCache(true);
    const std::string text = R"({"service_status":")" + c.serviceStatus + R"("})";
    auto cl = connected({PeerStep::Answer(keepAliveReply(text)), PeerStep::Answer(throttleReply(0))}, c.before);
    cl->checkConfig(/*first=*/false);
    EXPECT_EQ(cl->GetStatus(), c.after) << c.before << "/" << c.serviceStatus;
    if (c.line) {
      EXPECT_EQ(testing::LogLines(c.line), 1) << c.line;
    }
    // A configuration on a later check-in always starts a step request, whatever the status.
    EXPECT_TRUE(testing::Eventually([&] { return cl->steps().gonnaDoStep(); })) << "a later configuration requests a scan";
  }
}

// The text is not valid JSON, so decoding fails. The hash stays empty, so the server sends the
// configuration again, and no throttle query is sent.
TEST_F(ServerConfigTest, AnUndecodableConfigurationIsIgnoredAndItsHashNotAdopted) {
  auto cl = connected({PeerStep::Answer(keepAliveReply(R"({"scan_interval":"often")"))});
  cl->checkConfig(false);
  EXPECT_EQ(cl->configHash(), "");
  EXPECT_EQ(testing::LogLines("New config received"), 0);
  EXPECT_EQ(testing::LogLines("Could not decode new config: "), 1) << "the reason it was not taken";
  EXPECT_EQ(cl->GetStatus(), "Idle");
  EXPECT_EQ(connector_.Peer(0)->Received().size(), 2u) << "AUTH and the keep-alive, no throttle query";
}

// Storing fails in a folder that does not exist, so the configuration is not adopted: the old hash
// and scan interval remain.
TEST_F(ServerConfigTest, AConfigurationThatCannotBeStoredIsNotTakenAndSaysWhy) {
  auto cl = connected({PeerStep::Answer(keepAliveReply(R"({"scan_interval":30})"))});
  conf::Agent().configPath.Set((dir_ / "no such folder").string());
  cl->checkConfig(true);
  EXPECT_EQ(cl->configHash(), "");
  EXPECT_EQ(testing::LogLines("Could not store new config: "), 1);
  EXPECT_EQ(testing::LogLines("New config received"), 0);
  EXPECT_NE(cl->config()->ScanInterval, 30);
}

// Every secret member is dropped from the logged configuration, and the other members still appear
// in it.
TEST_F(ServerConfigTest, TheLoggedConfigurationLeavesTheSecretsOut) {
  const std::string text =
      R"({"auth_token":"SECRET-A","cpassword":"SECRET-B","slack_token":"SECRET-C","server_ip":"10.1.1.1"})";
  auto cl = connected({PeerStep::Answer(keepAliveReply(text)), PeerStep::Answer(throttleReply(0))});
  cl->checkConfig(true);
  ASSERT_EQ(testing::LogLines("New config received: "), 1);
  const std::string all = allLines();
  EXPECT_EQ(all.find("SECRET-"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("server_ip":"10.1.1.1")"), std::string::npos);
}

// -1 leaves the member unset. The test expects exactly the values 1 to 3 to ask for logs.
TEST_F(ServerConfigTest, OnlyTheThreeSendOrdersAskForTheLogs) {
  for (int v : {-1, 0, 1, 2, 3, 4}) {
    Response r = keepAliveReply("");
    if (v >= 0) r.set_sendlogs(v);
    auto cl = connected({PeerStep::Answer(r)});
    EXPECT_EQ(cl->checkConfig(false), v >= 1 && v <= 3) << v;
  }
}

// A full-rescan order queues fullRescan as the next step. The cache file stays on disk but holds
// no blocks: loading it into a cache that held "stale" leaves that cache empty.
TEST_F(ServerConfigTest, AFullRescanForgetsTheKnownBlocks) {
  // A cache stored by an earlier scan.
  std::ofstream(dir_ / "repo-1.bcache") << "1\nknown-block\n";
  Response r = keepAliveReply("");
  r.set_fullrescan(true);
  auto cl = connected({PeerStep::Answer(r)});
  cl->checkConfig(false);
  EXPECT_TRUE(cl->steps().gonnaDoStep());
  EXPECT_EQ(testing::LogLines("Forcing full tree rescan"), 1);
  EXPECT_EQ(testing::LogLines("Tree completly invalidated"), 1);
  EXPECT_TRUE(stdfs::exists(dir_ / "repo-1.bcache"));
  forgetfulCache::BasicFCache stored(16);
  stored.Add("stale");
  ASSERT_FALSE(stored.Load((dir_ / "repo-1.bcache").string()));
  EXPECT_EQ(stored.Len(), 0u) << "stored empty";
}

}  // namespace
}  // namespace ridover::singleclient
