// The agent's repository client backs a real folder up to the reference
// server; the server's verified restore must give the folder back byte for
// byte, after the first scan and after changes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "deamons/singleclient/client.hpp"
#include "deamons/singleclient/testing.hpp"
#include "log/log.hpp"
#include "tools/mgmt/mgmt.hpp"
#include "tools/refserver/restore.hpp"
#include "tools/refserver/server.hpp"
#include "tools/refserver/test_util.hpp"
#include "utils/filesutils/bootstrap.hpp"
#include "utils/filesutils/webapi.hpp"
#include "utils/forgetfulCache/forgetfulCache.hpp"
#include "utils/fs/lock_holder.hpp"

namespace ridover::refserver {
namespace {

namespace fs = std::filesystem;
using singleclient::SingleClient;

// Every folder and regular file below `root` with its content ("/" for a
// folder); symbolic links are not backed up and not listed.
std::map<std::string, std::string> Contents(const fs::path& root) {
  // Paths are relative to root, so two trees compare equal when their names and contents match
  // wherever they lie.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    // Links are skipped, and the recursive iterator does not descend through them by default.
    if (it->is_symlink()) continue;
    out[rel] = it->is_directory() ? "/" : testing::Slurp(it->path());
  }
  return out;
}

std::string RandomBytes(size_t n, uint32_t seed) {
  // A fixed seed gives the same bytes on every run. Each byte is the low 8 bits of one generator
  // output.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::shared_ptr<greylist::GreyList> Whole(const std::string& root) {
  // The true flag selects the whole tree under root, as the deselection in
  // AFolderComesBackByteForByteAfterEachScan shows by passing false.
  return std::make_shared<greylist::GreyList>(root, true);
}

class AgentBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own PKI, and SSL_CERT_FILE makes TLS clients in this process trust its
    // CA.
    auto pki = pki::Generate(dir_.path() / "pki");
    ASSERT_TRUE(pki.has_value()) << pki.error().Message();
    ::setenv("SSL_CERT_FILE", pki->caCert().c_str(), 1);
    auto mgmt = mgmt::Service::Start({.certFile = pki->serverCert(), .keyFile = pki->serverKey()});
    ASSERT_TRUE(mgmt.has_value()) << mgmt.error().Message();
    mgmt_ = std::move(*mgmt);
    auto server = Server::Start({.dataDir = dir_.path() / "data",
                                 .pki = *pki,
                                 .mgmtPort = mgmt_->Port(),
                                 .bcryptCost = 4,
                                 .clock = &serverClock_});
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->CreateAccount("ana", "pw", std::nullopt).has_value());
    conf::Agent().bootstrapCertFile.Set(pki->bootstrapCert().string());
    conf::Agent().bootstrapKeyFile.Set(pki->bootstrapKey().string());
    // The login uses the bootstrap pair set just above. It returns the account's configuration and
    // a client certificate and key, written into the user folder that configPath names.
    auto login = filesutils::Login("ana", "pw", "127.0.0.1", server_->Port());
    ASSERT_TRUE(login.has_value()) << login.error().Message();
    config_ = login->configuration;
    user_ = dir_.path() / "ana";
    fs::create_directories(user_);
    testing::WriteText(user_ / "cert.pem", login->cert);
    testing::WriteText(user_ / "key.pem", login->key);
    conf::Agent().configPath.Set(user_.string());
    auto repo = filesutils::NewRepository("Docs", user_.string(), config_);
    ASSERT_TRUE(repo.has_value()) << repo.error().Message();
    repoId_ = *repo;
    source_ = dir_.path() / "source";
    // Log lines are kept in memory so that tests can count messages.
    log::SetCache(true);
  }
  void TearDown() override {
    // Assigning an empty jthread requests a stop and joins the client's thread. This happens
    // before log and config are reset beneath it.
    run_ = {};
    log::ResetForTest();
    conf::ResetAgentForTest();
  }

  void start() {
    singleclient::Environment env;
    env.connector = &connector_;
    env.clock = &clock_;
    // With realManagement_, the client's management calls go over HTTPS to mgmt_, where callsTo
    // sees them. Otherwise they stay in the in-memory recorder.
    env.management = realManagement_ ? &filesutils::HTTPSManagement() : &management_;
    client_ = SingleClient::New(repoId_, source_.string(), user_.string(), config_, env);
    // The status is set before the thread starts, so the first check-in starts from "Idle".
    client_->SetStatus("Idle");
    run_ = std::jthread([this](std::stop_token stop) { client_->Run(stop); });
  }
  // Starts the client and waits until its first check-in is over: it takes
  // the account's configuration and passes through "ConfigChanged" on the
  // way, which cuts short a scan asked for in the meantime. The client
  // recovers from that, but the figures a test checks would then depend on
  // timing.
  void startCheckedIn() {
    start();
    ASSERT_TRUE(advanceUntil([&] { return !client_->configHash().empty() && client_->GetStatus() == "Idle"; }));
  }
  // Moves the client's clock on a second at a time until `done` (bounded in
  // real time: the scan itself talks to the server on real time).
  template <class F>
  bool advanceUntil(F done) {
    // Each turn moves the client's clock by one second and then sleeps 10 ms of real time. The 120
    // s deadline therefore allows about 12,000 turns.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      clock_.Advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // A finished clean scan shows up as one call to /api/last_backup when the real service is in
  // use, or as one recorded full scan otherwise.
  size_t cleanScans() { return realManagement_ ? callsTo("/api/last_backup").size() : management_.FullScans().size(); }
  // What the management service received on `path`.
  std::vector<mgmt::Call> callsTo(const std::string& path) {
    std::vector<mgmt::Call> out;
    for (auto& c : mgmt_->Calls()) {
      if (c.path == path) out.push_back(std::move(c));
    }
    return out;
  }
  // File versions the server recorded, by path.
  std::map<std::string, int> fileVersions() {
    std::map<std::string, int> out;
    auto versions = server_->store().Versions(repoId_, std::nullopt);
    EXPECT_TRUE(versions.has_value());
    // A store error has already been flagged by the EXPECT above. It then yields an empty map
    // instead of aborting.
    for (const auto& v : versions.value_or(std::vector<VersionInfo>{})) {
      if (v.kind == EntryKind::kFile) ++out[v.path];
    }
    return out;
  }
  std::map<std::string, std::string> restored(const std::string& name) {
    // Each restore goes into a fresh folder under the test's folder, and only the first per-file
    // error is reported.
    auto report = Restore(server_->store(), server_->blocks(), repoId_, dir_.path() / name);
    EXPECT_TRUE(report.has_value()) << report.error().Message();
    if (report && !report->errors.empty()) ADD_FAILURE() << report->errors.front();
    return Contents(dir_.path() / name);
  }

  testing::TempDir dir_;
  std::unique_ptr<mgmt::Service> mgmt_;
  // Times the stalls planted in the server.
  ManualClock serverClock_;
  std::unique_ptr<Server> server_;
  bool realManagement_ = false;
  conf::Config config_;
  fs::path user_, source_;
  std::string repoId_;
  ManualClock clock_;
  // The connector runs on real time while the client's own clock is manual.
  protocol::TLSConnector connector_{RealClock()};
  singleclient::testing::RecordingManagement management_;
  std::shared_ptr<SingleClient> client_;
  std::jthread run_;
};

TEST_F(AgentBackupTest, AFolderComesBackByteForByteAfterEachScan) {
  // The tree covers an empty folder, an empty file, a file of several blocks, a deep path, UTF-8
  // and non-UTF-8 names, a newline in a name, a 255-character name and a link.
  fs::create_directories(source_ / "docs" / "sub");
  fs::create_directories(source_ / "empty folder");
  testing::WriteText(source_ / "a.txt", "hello");
  testing::WriteText(source_ / "zero", "");
  testing::WriteText(source_ / "docs" / "big.bin", RandomBytes(2 * 1048576 + 524288, 7));  // 2.5 blocks
  testing::WriteText(source_ / "docs" / "sub" / "deep.txt", "deep");
  testing::WriteText(source_ / "na\xc3\xafve caf\xc3\xa9.txt", "unicode");
  testing::WriteText(source_ / "line\nbreak", "odd name");
  testing::WriteText(source_ / "caf\xe9 latin-1", "a name that is not UTF-8");
  testing::WriteText(source_ / std::string(255, 'x'), "long name");
  fs::create_symlink(source_ / "a.txt", source_ / "link");
  // Held by another program without sharing: read through a snapshot.
  testing::WriteText(source_ / "mail.pst", RandomBytes(70000, 3));
  ridover::fs::testing::ExclusiveHolder holder((source_ / "mail.pst").string());
  ASSERT_FALSE(holder.err()) << holder.err().Message();
  // The expected tree is captured before the client starts, and the link is left out of it.
  const auto first = Contents(source_);

  startCheckedIn();
  client_->SetGreylist(Whole(source_.string()));
  ASSERT_TRUE(advanceUntil([&] { return cleanScans() == 1; }));
  EXPECT_EQ(restored("restore-1"), first);
  // Nine entries: the nine regular files written above. The link and the folders are not counted.
  EXPECT_EQ(client_->GetLastMods().size(), 9u);
  int vss = 0, closing = 0;
  for (const auto& l : log::GetCache().value_or(std::vector<std::string>{})) {
    // Exactly one snapshot is expected, for the held file only, and it must be closed once.
    vss += l.find("Using VSS for file " + (source_ / "mail.pst").string()) != std::string::npos;
    closing += l.find("Closing VSS") != std::string::npos;
  }
  EXPECT_EQ(vss, 1);
  EXPECT_EQ(closing, 1);
  holder.Release();

  // Changed, added and deleted files; the next scan sends what changed.
  testing::WriteText(source_ / "a.txt", "hello again");
  // Moving the modification time 5 s later makes the rewrite differ from what the first scan
  // recorded, even if both writes fall on the same clock tick.
  fs::last_write_time(source_ / "a.txt", fs::last_write_time(source_ / "a.txt") + std::chrono::seconds(5));
  testing::WriteText(source_ / "docs" / "new.txt", "new");
  fs::remove(source_ / "docs" / "sub" / "deep.txt");
  const auto second = Contents(source_);
  // This asks for a scan now rather than waiting for the next one to fall due.
  client_->pleaseDoStep();
  ASSERT_TRUE(advanceUntil([&] { return cleanScans() == 2; }));
  EXPECT_EQ(restored("restore-2"), second);
  EXPECT_EQ(client_->GetLastMods().front().Path, (source_ / "docs" / "new.txt").string());

  // Deselecting a folder (listed without being selected) removes it at the
  // server.
  auto partial = std::make_shared<greylist::GreyList>(source_.string(), false);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(source_)) {
    if (!e.is_symlink()) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // The children form a chain through Next. The names are sorted so the chain lists them in name
  // order, and every child is selected except "docs".
  std::unique_ptr<greylist::GreyList>* link = &partial->SubTreesRoot;
  for (const auto& name : names) {
    *link = std::make_unique<greylist::GreyList>(name, name != "docs");
    link = &(*link)->Next;
  }
  client_->SetGreylist(partial);
  ASSERT_TRUE(advanceUntil([&] { return cleanScans() == 3; }));
  auto third = second;
  // rfind with position 0 tests for a prefix, so "docs" and everything beneath it are dropped from
  // the expected tree.
  std::erase_if(third, [](const auto& kv) { return kv.first.rfind("docs", 0) == 0; });
  EXPECT_EQ(restored("restore-3"), third);
}

TEST_F(AgentBackupTest, ARequestTheServerCutsOffIsSentAgainAfterReconnecting) {
  fs::create_directories(source_);
  // Counts cached log lines that contain the text, one per line at most.
  auto count = [](const std::string& text) {
    int n = 0;
    for (const auto& l : log::GetCache().value_or(std::vector<std::string>{})) n += l.find(text) != std::string::npos;
    return n;
  };
  // Frame 1 is the AUTH of the first connection, frame 2 the first request:
  // dropped without an answer.
  server_->faults().DropAfterFrames(2);
  start();
  // Two ";Connected" lines mean that the first connection was dropped and a second one was made.
  ASSERT_TRUE(advanceUntil([&] { return count(";Connected") == 2 && client_->GetNetStatus().first == "Connected"; }));
  EXPECT_EQ(count("Error while sending request: "), 1);
  // Server Port() is text, so it concatenates directly into the expected message.
  EXPECT_EQ(count("Connecting to server 127.0.0.1:" + server_->Port()), 2);

  // The next request is answered with a length no agent accepts.
  server_->faults().GarbageLengthAfterFrames(1);
  ASSERT_TRUE(advanceUntil([&] { return count(";Connected") == 3 && client_->GetNetStatus().first == "Connected"; }));
  EXPECT_EQ(count("Error while sending request: "), 2);
  // The garbage length is reported once with the protocol's length error, and it leads to the
  // third connection.
  EXPECT_EQ(count(protocol::ErrorMessageLength.Message()), 1);

  // Requests go on over the new connection.
  protocol::Request req;
  req.set_msgtype(protocol::Request::GET_THROTTLE);
  // The request is sent from the test thread over the connection the client holds.
  auto reply = client_->sendRequest(req);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(protocol::GetResponseType(*reply), protocol::Response::OK);
}

TEST_F(AgentBackupTest, AFullRescanOrderSendsEveryFileAgainAlthoughNoneChanged) {
  fs::create_directories(source_ / "docs");
  testing::WriteText(source_ / "a.txt", "hello");
  testing::WriteText(source_ / "zero", "");
  testing::WriteText(source_ / "docs" / "b.bin", RandomBytes(1048576 + 4096, 11));
  const auto content = Contents(source_);
  startCheckedIn();
  client_->SetGreylist(Whole(source_.string()));
  ASSERT_TRUE(advanceUntil([&] { return cleanScans() == 1; }));
  // After the first scan, each file has exactly one version at the server.
  const std::map<std::string, int> once = {{"a.txt", 1}, {"docs/b.bin", 1}, {"zero", 1}};
  ASSERT_EQ(fileVersions(), once);
  // The blocks cache lives in the user folder and is named after the repository id.
  const std::string bcache = (user_ / (repoId_ + ".bcache")).string();
  {
    forgetfulCache::BasicFCache known(16);
    // Load returns an error value, so a false result means it succeeded.
    ASSERT_FALSE(known.Load(bcache));
    ASSERT_GT(known.Len(), 0u) << "the first scan stored the blocks it sent";
  }

  // The scan the order asks for is held at its first announcement, so that
  // the state files show what the order left.
  server_->faults().Stall(protocol::Request::PRESEND_FILE, std::chrono::hours(1), 1);
  ASSERT_FALSE(server_->store().OrderFullRescan("ana"));
  // One sleeper on the server's clock means the rescan has reached its first announcement and is
  // waiting there.
  ASSERT_TRUE(advanceUntil([&] { return serverClock_.Sleepers() == 1; }));
  EXPECT_EQ(singleclient::testing::LogLines("Forcing full tree rescan"), 1);
  EXPECT_EQ(singleclient::testing::LogLines("Tree completly invalidated"), 1);
  {
    forgetfulCache::BasicFCache known(16);
    // An entry is added before loading, so Len() 0 holds only if Load leaves just what the file
    // holds.
    known.Add("stale");
    ASSERT_FALSE(known.Load(bcache));
    EXPECT_EQ(known.Len(), 0u) << "the blocks cache was stored empty";
  }
  auto tree = singleclient::LoadTree(ridover::fs::Default(), client_->treePath());
  ASSERT_TRUE(tree.has_value()) << tree.error().Message();
  int nodes = 0;
  // This is a depth-first walk over both the Next and SubTreesRoot links, with null links skipped.
  std::vector<const singleclient::Tree*> todo{(*tree)->SubTreesRoot.get()};
  while (!todo.empty()) {
    const singleclient::Tree* n = todo.back();
    todo.pop_back();
    if (!n) continue;
    ++nodes;
    EXPECT_TRUE(n->Modification.IsZero()) << n->Name;
    todo.push_back(n->Next.get());
    todo.push_back(n->SubTreesRoot.get());
  }
  // Four nodes: a.txt, zero, docs and docs/b.bin. All of them remain, but each has a zeroed
  // modification time.
  EXPECT_EQ(nodes, 4) << "the saved tree still holds every entry";

  // Advancing by the full hour releases the held announcement, and the scan continues.
  serverClock_.Advance(std::chrono::hours(1));
  ASSERT_TRUE(advanceUntil([&] { return cleanScans() == 2; }));
  const std::map<std::string, int> twice = {{"a.txt", 2}, {"docs/b.bin", 2}, {"zero", 2}};
  // Every file now has two versions, although no content changed between the scans.
  EXPECT_EQ(fileVersions(), twice) << "every file was sent again, none had changed";
  EXPECT_EQ(restored("restore"), content);
}

TEST_F(AgentBackupTest, OfTwoSelectionsSetBeforeAScanOnlyTheSecondIsAppliedAndBothArePushed) {
  fs::create_directories(source_ / "a");
  fs::create_directories(source_ / "b");
  testing::WriteText(source_ / "a" / "one.txt", "12345");
  testing::WriteText(source_ / "b" / "two.txt", "1234567");
  // The real service is used so that greylist pushes are recorded in mgmt_.
  realManagement_ = true;
  startCheckedIn();
  auto only = [&](const std::string& name) {
    // The root is listed without being selected and has a single selected child.
    auto root = std::make_shared<greylist::GreyList>(source_.string(), false);
    root->SubTreesRoot = std::make_unique<greylist::GreyList>(name, true);
    return root;
  };
  client_->SetGreylist(only("a"));
  client_->SetGreylist(only("b"));
  // The second call replaces the first before any scan runs.
  EXPECT_EQ(client_->GetGreylist()->SubTreesRoot->Name, "b") << "the stored selection is the latest";
  ASSERT_TRUE(advanceUntil([&] { return cleanScans() == 1; }));

  // Only the second selection was backed up.
  auto files = server_->store().Latest(repoId_);
  ASSERT_TRUE(files.has_value());
  std::vector<std::string> paths;
  for (const auto& v : *files) paths.push_back(v.path);
  // The folder "b" is listed along with its file, and nothing from "a" appears.
  EXPECT_EQ(paths, (std::vector<std::string>{"b", "b/two.txt"}));

  // Both were pushed, each with the size it selects.
  ASSERT_TRUE(singleclient::testing::Eventually([&] { return callsTo("/api/greylist").size() >= 2; }));
  std::map<std::string, int64_t> pushed;
  for (const auto& c : callsTo("/api/greylist")) {
    auto j = nlohmann::json::parse(c.body);
    EXPECT_EQ(j["repoid"], repoId_);
    // Each push is keyed by the name of its selected child and mapped to the size it reported.
    pushed[j["greylist"]["subtree"]["name"].get<std::string>()] = j["size"].get<int64_t>();
  }
  // 5 and 7 are the byte counts of one.txt and two.txt, so each push carries the size of its own
  // selection.
  EXPECT_EQ(pushed, (std::map<std::string, int64_t>{{"a", 5}, {"b", 7}}));
  EXPECT_EQ(callsTo("/api/greylist").size(), 2u);
}

}  // namespace
}  // namespace ridover::refserver
