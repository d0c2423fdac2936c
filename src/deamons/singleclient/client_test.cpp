/*
 * Tests SingleClient with a fixture that gives each test its own temporary directory and points
 * the agent's config path at it. The client is wired to a manual clock, a pipe connector that
 * replays scripted server answers, a fixed random source and a recording management stub, and the
 * tests judge it by counting cached log lines. The tests cover construction defaults, start-up
 * stopping on missing or mismatched credential files, the timed connect-then-first-scan sequence,
 * a scan while paused, races between a pause and status-changing operations, and the stored config
 * file. TearDown resets the log and the agent config so no test sees another's state.
 */
#include "deamons/singleclient/client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <atomic>
#include <functional>
#include <thread>

#include "log/log.hpp"
#include "deamons/singleclient/testing.hpp"
#include "protocol/testing.hpp"

namespace ridover::singleclient {
namespace {

namespace stdfs = std::filesystem;
using protocol::testing::PipeConnector;
using std::chrono::hours;
using std::chrono::seconds;


class ClientTest : public protocol::testing::PKISuite {
 protected:
  void SetUp() override {
    // The random number and the test name keep directories of repeated or parallel runs apart,
    // e.g. "ridover-client-123-ScanOnPauseDoesNothing".
    dir_ = stdfs::temp_directory_path() / ("ridover-client-" + std::to_string(std::random_device{}()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::create_directories(dir_ / "ana");
    log::SetCache(true);
    conf::Agent().configPath.Set((dir_ / "ana").string());
    // The first test expects configHash() to return exactly this value, so it is read from the
    // agent config.
    conf::Agent().ConfigHash.Set("hash-at-start");
  }
  void TearDown() override {
    log::ResetForTest();
    conf::ResetAgentForTest();
    stdfs::remove_all(dir_);
  }
  void writeCredentials(const std::string& cert, const std::string& key) {
    std::ofstream(dir_ / "ana" / "cert.pem") << cert;
    std::ofstream(dir_ / "ana" / "key.pem") << key;
  }
  conf::Config config() {
    conf::Config c;
    c.ServerIP = "10.1.1.1";
    c.ServerPort = "4433";
    return c;
  }
  std::shared_ptr<SingleClient> client(conf::Config c) {
    Environment env;
    env.connector = &connector_;
    env.clock = &clock_;
    // A fixed value keeps any use of randomness in the client the same on every run.
    env.random = [] { return int64_t{5}; };
    env.management = &management_;
    return SingleClient::New("repo-1", (dir_ / "data").string(), (dir_ / "ana").string(), std::move(c), env);
  }

  stdfs::path dir_;
  testing::RecordingManagement management_;
  ManualClock clock_;
  PipeConnector connector_{RealClock()};
};

TEST_F(ClientTest, NewReadsNothingAndStartsDisconnected) {
  auto c = client(config());
  // An unset NetworkPacketSize comes back as 20480, and a set one (4096 below) is kept.
  EXPECT_EQ(c->config()->NetworkPacketSize, 20480);
  EXPECT_EQ(c->GetNetStatus(), (std::pair<std::string, uint64_t>{"Disconnected", 0}));
  // The tree file sits in the ana directory under the repo id plus ".tree.gob".
  EXPECT_EQ(c->treePath(), (dir_ / "ana" / "repo-1.tree.gob").string());
  EXPECT_EQ(c->configHash(), "hash-at-start");
  EXPECT_EQ(c->GetUploaded(), 0);
  EXPECT_TRUE(c->GetUploads().empty());
  conf::Config sized = config();
  sized.NetworkPacketSize = 4096;
  EXPECT_EQ(client(sized)->config()->NetworkPacketSize, 4096);
}

TEST_F(ClientTest, StartUpStopsOnAMissingOrBrokenCertificatePair) {
  const struct {
    const char* name;
    std::function<void()> prepare;
    std::string message;
  } cases[] = {
      {"no files", [] {}, "Could not read cert file: "},
      {"no key", [&] { std::ofstream(dir_ / "ana" / "cert.pem") << pki_->client.cert; }, "Could not read key file: "},
      {"not PEM", [&] { writeCredentials("garbage", "garbage"); }, "Could not parse tls certificates: "},
      {"key of another certificate", [&] { writeCredentials(pki_->client.cert, pki_->otherClient.key); },
       "Could not parse tls certificates: "},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty log cache and no credential files, so counts and files from
    // the previous case cannot carry over.
    log::ResetForTest();
    log::SetCache(true);
    stdfs::remove(dir_ / "ana" / "cert.pem");
    stdfs::remove(dir_ / "ana" / "key.pem");
    c.prepare();
    auto cl = client(config());
    // Run returns true when start-up stops; the stop-token run below returns false.
    EXPECT_TRUE(cl->Run()) << c.name;
    EXPECT_EQ(testing::LogLines(c.message), 1) << c.name;
    // The version line is logged once before the credentials are read, even when they fail.
    EXPECT_EQ(testing::LogLines("FendroVersion: 1.5.6"), 1) << c.name;
    EXPECT_EQ(testing::LogLines("Connecting to server"), 0) << c.name << ": no connection after a failed start";
  }
}

TEST_F(ClientTest, RunConnectsThenScansAnHourAfterStart) {
  writeCredentials(pki_->client.cert, pki_->client.key);
  conf::Config c = config();
  c.AuthToken = "tok";
  // AUTH, then every keep-alive.
  connector_.Serve(std::vector<protocol::testing::PeerStep>(200, protocol::testing::PeerStep::Answer(protocol::Response::OK)));
  auto cl = client(c);
  cl->SetStatus("Idle");
  // The jthread requests stop and joins when it goes out of scope, which is when Run must return
  // false.
  std::jthread run([&](std::stop_token stop) { EXPECT_FALSE(cl->Run(stop)); });

  // The first attempt comes 1 s after the start.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // Advancing the manual clock by 1 s releases the one sleeper that waits for the first attempt.
  clock_.Advance(seconds(1));
  ASSERT_TRUE(testing::Eventually([&] { return cl->GetNetStatus().first == "Connected"; }));
  ASSERT_EQ(connector_.Dials().size(), 1u);
  EXPECT_EQ(connector_.Dials()[0].authToken, "tok");
  EXPECT_TRUE(connector_.Dials()[0].withCertificate);
  EXPECT_EQ(testing::LogLines("OSVersion: Linux "), 1);

  // The selection pusher, the keep-alive, the first-scan timer and the
  // stepper wait; nothing scans before the hour.
  ASSERT_TRUE(clock_.WaitForSleepers(4));
  EXPECT_TRUE(testing::Eventually([&] { return management_.Versions() == 1; }));
  // Counting the earlier second, the clock now stands at 1 + 3598 = 3599 s after start, one second
  // before the hour. The next 2 s take it to 3601 s.
  clock_.Advance(hours(1) - seconds(2));
  ASSERT_TRUE(clock_.WaitForSleepers(4));
  EXPECT_EQ(testing::LogLines("Starting scan"), 0);
  clock_.Advance(seconds(2));
  // The loop advances at most three times, 1 s each, and stops as soon as "Quitting scan" has been
  // logged.
  for (int i = 0; i < 3 && testing::LogLines("Quitting scan") == 0; ++i) {
    ASSERT_TRUE(clock_.WaitForSleepers(3));
    clock_.Advance(seconds(1));
    testing::Eventually([&] { return testing::LogLines("Quitting scan") > 0; });
  }
  EXPECT_EQ(testing::LogLines("Starting scan"), 1);
  EXPECT_EQ(testing::LogLines("Quitting scan"), 1);
  EXPECT_EQ(cl->config()->ScanInterval, 240) << "an unset interval becomes the default in the record";
}

TEST_F(ClientTest, ScanOnPauseDoesNothing) {
  writeCredentials(pki_->client.cert, pki_->client.key);
  connector_.Serve(std::vector<protocol::testing::PeerStep>(200, protocol::testing::PeerStep::Answer(protocol::Response::OK)));
  auto cl = client(config());
  cl->SetStatus("Paused");
  std::jthread run([&](std::stop_token stop) { cl->Run(stop); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(seconds(1));
  ASSERT_TRUE(testing::Eventually([&] { return cl->GetNetStatus().first == "Connected"; }));
  // This asks for a scan at once while the status is "Paused". The scan starts, quits, and leaves
  // the status as it was.
  cl->pleaseDoStep();
  ASSERT_TRUE(clock_.WaitForSleepers(4));
  clock_.Advance(seconds(1));
  ASSERT_TRUE(testing::Eventually([&] { return testing::LogLines(";Quitting scan on pause") == 1 && testing::LogLines("Quitting scan") == 2; }));
  EXPECT_EQ(testing::LogLines("Starting scan"), 1);
  EXPECT_EQ(cl->GetStatus(), "Paused");
}

TEST_F(ClientTest, APauseIsNeverLostToAConcurrentStatusChange) {
  // Each operation tests the status and then changes it. A pause (the user's,
  // or the server's hold) set at any moment beside it must stand afterwards.
  auto cl = client(config());
  const std::string repo = (dir_ / "data").string();
  const struct {
    const char* name;
    int rounds;
    std::function<void()> op;
  } cases[] = {
      // "Idle" becomes "Working" as an upload starts; the root itself is no
      // file, so nothing is sent.
      {"upload start", 1500, [&] { (void)cl->sendFile(repo, 0, false); }},
      // "Idle" becomes "GreyListChanged" as a selection arrives.
      {"selection", 200, [&] { cl->SetGreylist(std::make_shared<greylist::GreyList>(repo, true)); }},
  };
  for (const auto& c : cases) {
    int lost = 0;
    for (int i = 0; i < c.rounds; ++i) {
      cl->SetStatus("Idle");
      std::atomic<int> ready{0};
      // The op thread and this thread each spin until both have arrived, so SetStatus("Paused")
      // and the op start as close together as possible. This is repeated for many rounds to hit
      // the race.
      std::thread op([&] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        c.op();
      });
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      cl->SetStatus("Paused");
      op.join();
      // A round counts as lost when the op's own status change overwrote the pause.
      lost += cl->GetStatus() != "Paused";
    }
    EXPECT_EQ(lost, 0) << c.name << ": of " << c.rounds << " rounds";
  }
}

TEST_F(ClientTest, StoreConfigWritesTheUserFolderFile) {
  conf::Config c = config();
  c.AuthToken = "secret";
  // StoreConfig returns an empty Error on success and fills in c.ConfigPath.
  ASSERT_FALSE(singleclient::StoreConfig(c));
  EXPECT_EQ(c.ConfigPath, (dir_ / "ana" / "Files.conf").string());
  auto loaded = conf::LoadConfig((dir_ / "ana" / "Files.conf").string());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(loaded->AuthToken, "secret");
  // Only the owner may read or write the file that holds the token (0600).
  EXPECT_EQ(stdfs::status(dir_ / "ana" / "Files.conf").permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
}

}  // namespace
}  // namespace ridover::singleclient
