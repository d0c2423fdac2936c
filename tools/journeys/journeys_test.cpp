// Journeys through whole processes: the agent executable in console mode,
// driven through its control API (and the command-line client), against the
// reference peers program; each backup is checked by a restore from the
// server compared byte for byte with the source.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <iostream>
#include <random>

#include <gtest/gtest.h>

#include "tools/journeys/harness.hpp"

namespace ridover::journeys {
namespace {

constexpr auto kScanLimit = 120s;
const std::string kMarked = "Full scan was marked";

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A small folder of mixed content: nested folders, an empty folder and an
// empty file, a file of several blocks, unicode and odd names, and a link
// that is not backed up.
void MakeFixture(const fs::path& root) {
  fs::create_directories(root / "docs" / "sub");
  fs::create_directories(root / "empty folder");
  fs::create_directories(root / "photos");
  WriteFile(root / "a.txt", "hello");
  WriteFile(root / "zero", "");
  WriteFile(root / "docs" / "big.bin", RandomBytes(2 * 1048576 + 524288, 7));
  WriteFile(root / "docs" / "sub" / "deep.txt", "deep");
  WriteFile(root / "photos" / "caf\xc3\xa9.jpg", RandomBytes(70000, 3));
  WriteFile(root / "photos" / "two words.png", RandomBytes(4096, 4));
  fs::create_symlink(root / "a.txt", root / "link");
}

// The repository's status line fields from "/status": id;name;path;state;net;speed.
std::vector<std::string> StatusLine(const json& status, const std::string& id) {
  if (!status.is_object() || !status["repos"].is_array()) return {};
  for (const auto& line : status["repos"]) {
    const std::string text = line.is_string() ? line.get<std::string>() : "";
    if (!text.starts_with(id + ";")) continue;
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t semi; (semi = text.find(';', start)) != std::string::npos; start = semi + 1)
      fields.push_back(text.substr(start, semi - start));
    fields.push_back(text.substr(start));
    return fields;
  }
  return {};
}

// Restores the repository into a fresh folder below `work` and gives its
// contents; a failed or incomplete restore fails the test.
std::map<std::string, std::string> Restored(Peers& peers, const std::string& repo, const fs::path& work,
                                            const std::string& name) {
  const fs::path target = work / name;
  const json report = peers.Restore(repo, target);
  EXPECT_TRUE(report.is_object() && report["errors"].empty()) << report.dump();
  if (!fs::exists(target)) return {};
  return Contents(target);
}

// Peers, an account and an agent, the agent logged in over the control API
// with one repository added over `source` (started paused, as added).
class AgentWithPeers : public ::testing::Test {
 protected:
  explicit AgentWithPeers(const std::string& label) : dir_(label) {}

  void SetUp() override {
    peers_ = std::make_unique<Peers>(dir_.path() / "peers");
    ASSERT_TRUE(peers_->ok());
    config_ = peers_->CreateAccount("ana", "pw");
    ASSERT_TRUE(config_.is_object()) << config_.dump();
    agent_ = std::make_unique<Agent>(dir_.path() / "agent", *peers_);
    source_ = dir_.path() / "source";
    fs::create_directories(source_);
  }

  // Starts the agent, logs it in and adds the repository over the source.
  void startAndAdd() {
    agent_->Start();
    ASSERT_TRUE(agent_->WaitControl()) << agent_->Log();
    const Answer login = agent_->Post(
        "/user/login", {{"user", "ana"}, {"pass", "pw"}, {"server", peers_->backupHost()}, {"port", peers_->backupPort()}});
    ASSERT_EQ(login.status, 200) << login.body;
    const Answer add = agent_->Post("/repo/add", {{"name", "Docs"}, {"path", source_.string()}});
    ASSERT_EQ(add.status, 200) << add.body;
    repo_ = add.Json().value("id", "");
    ASSERT_EQ(repo_.size(), 32u) << add.body;
  }

  Answer select(const json& selection) {
    return agent_->Post("/repo/greylist/set", {{"id", repo_}, {"path", selection.dump()}});
  }

  std::vector<std::string> status() { return StatusLine(agent_->Get("/status").Json(), repo_); }
  std::string state() {
    auto s = status();
    return s.size() == 6 ? s[3] : "";
  }

  // Waits for the n-th clean scan since the agent's log began.
  void waitMarked(int n) {
    ASSERT_TRUE(agent_->WaitLog(kMarked, n, kScanLimit)) << "scan " << n << " did not end cleanly; log tail:\n"
                                                         << tail(agent_->Log());
  }
  static std::string tail(const std::string& log) { return log.size() > 6000 ? log.substr(log.size() - 6000) : log; }
  // The modifications log as it stands on disk, newest first: the paths
  // below the source folder (empty when the file is missing or unreadable).
  std::vector<std::string> savedMods() const {
    const fs::path file = agent_->dir() / ".Fendro" / "ana" / (repo_ + ".mods");
    std::vector<std::string> out;
    if (!fs::exists(file)) return out;
    const json mods = json::parse(Slurp(file), nullptr, false);
    if (!mods.is_array()) return out;
    const std::string root = source_.string() + "/";
    for (const auto& m : mods) {
      std::string p = m.value("path", "");
      if (p.starts_with(root)) p.erase(0, root.size());
      out.push_back(p);
    }
    return out;
  }
  // Every upload the modifications log on disk names is recorded at the
  // server: the log may lag behind the uploads, never run ahead of them.
  void expectModsRecorded() {
    const auto files = peers_->Files(repo_);
    for (const auto& p : savedMods()) EXPECT_TRUE(files.contains(p)) << p << " is in the log but not at the server";
  }

  std::map<std::string, std::string> restored(const std::string& name) {
    return Restored(*peers_, repo_, dir_.path(), name);
  }

  TempDir dir_;
  std::unique_ptr<Peers> peers_;
  json config_;
  std::unique_ptr<Agent> agent_;
  fs::path source_;
  std::string repo_;
};

// ---------------------------------------------------------------------------
// The user's journey through the command-line client.

#ifdef RIDOVER_CTL_BINARY
class UserJourney : public AgentWithPeers {
 protected:
  UserJourney() : AgentWithPeers("user") {}
  Ran ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {RIDOVER_CTL_BINARY, "--address", agent_->address()});
    return RunProgram(args, 60s);
  }
};

TEST_F(UserJourney, BackupChangesPauseResumeAndStopThroughTheClient) {
  MakeFixture(source_);
  agent_->Start();
  ASSERT_TRUE(agent_->WaitControl()) << agent_->Log();

  Ran r = ctl({"login", "--user", "ana", "--password", "pw", "--server", peers_->backupHost(), "--port",
               peers_->backupPort()});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  r = ctl({"login", "--user", "ana", "--password", "wrong", "--server", peers_->backupHost(), "--port",
           peers_->backupPort()});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Could not login to remote server"), std::string::npos) << r.err;

  r = ctl({"add", "--name", "Docs", source_.string()});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  repo_ = r.out.substr(0, r.out.find_first_of("\r\n"));
  ASSERT_EQ(repo_.size(), 32u) << r.out;

  const auto first = Contents(source_);
  r = ctl({"select", repo_, source_.string()});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  r = ctl({"resume", repo_});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  waitMarked(1);
  EXPECT_EQ(Diff(first, restored("restore-1")), "");

  r = ctl({"status", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto line = StatusLine(json::parse(r.out, nullptr, false), repo_);
  ASSERT_EQ(line.size(), 6u) << r.out;
  EXPECT_EQ(line[1], "Docs");
  EXPECT_EQ(line[2], source_.string());
  EXPECT_EQ(line[3], "Idle");
  EXPECT_EQ(line[4], "Connected");
  r = ctl({"status"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find(repo_), std::string::npos) << r.out;
  r = ctl({"logs"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find(kMarked), std::string::npos);

  // Changed, added and deleted files, and a folder left out of the new
  // selection: ridoverctl lists it as deselected, so it is removed at the
  // server although it was backed up before.
  WriteFile(source_ / "a.txt", "hello again");
  Touch(source_ / "a.txt", 5s);
  WriteFile(source_ / "photos" / "new.txt", "new");
  fs::remove(source_ / "photos" / "two words.png");
  std::vector<std::string> selectArgs{"select", repo_};
  for (const auto& e : fs::directory_iterator(source_)) {
    if (e.path().filename() != "docs") selectArgs.push_back(e.path().string());
  }
  r = ctl(selectArgs);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  waitMarked(2);
  auto second = Contents(source_);
  std::erase_if(second, [](const auto& kv) { return kv.first == "docs" || kv.first.starts_with("docs/"); });
  EXPECT_EQ(Diff(second, restored("restore-2")), "");

  r = ctl({"pause", repo_});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(state(), "Paused");
  r = ctl({"resume", repo_});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(state(), "Idle");

  r = ctl({"stop"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(agent_->WaitExit(20s), 0);
  const auto failures = agent_->CheckStateFiles("ana", {repo_});
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}
#else
TEST(UserJourney, BackupChangesPauseResumeAndStopThroughTheClient) {
  GTEST_SKIP() << "the command-line client ridoverctl is not part of this build";
}
#endif

// ---------------------------------------------------------------------------
// The operator steers the agent through the account's configuration and
// orders.

class ServerDriven : public AgentWithPeers {
 protected:
  ServerDriven() : AgentWithPeers("server") {}
};

TEST_F(ServerDriven, ExclusionsHoldReleaseRescanAndLogOrder) {
  MakeFixture(source_);
  WriteFile(source_ / "notes.tmp", "scratch");
  WriteFile(source_ / "docs" / "sub" / "old.bak", "backup copy");
  startAndAdd();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(select(Selection(source_.string())).status, 200);
  ASSERT_EQ(agent_->Post("/repo/resume", {{"id", repo_}}).status, 200);
  waitMarked(1);
  auto files = peers_->Files(repo_);
  EXPECT_TRUE(files.contains("notes.tmp"));
  EXPECT_TRUE(files.contains("docs/sub/old.bak"));
  EXPECT_EQ(Diff(Contents(source_), restored("restore-1")), "");

  // A configuration with exclusions and a hold: the agent pauses and its
  // scan does no work, so nothing is removed yet.
  json held = config_;
  held["exclusions"] = {"*.tmp\n*.bak"};
  held["service_status"] = "hold";
  const int quits = agent_->Count("Quitting scan on pause");
  ASSERT_TRUE(peers_->PutConfig("ana", held));
  ASSERT_TRUE(agent_->WaitLog("Central wants us to hold", 1, 30s)) << tail(agent_->Log());
  ASSERT_TRUE(agent_->WaitLog("Quitting scan on pause", quits + 1, 30s)) << tail(agent_->Log());
  EXPECT_EQ(state(), "Paused");
  EXPECT_EQ(agent_->Get("/status").Json().value("service_status", ""), "hold");
  files = peers_->Files(repo_);
  EXPECT_TRUE(files.contains("notes.tmp"));
  EXPECT_TRUE(files.contains("docs/sub/old.bak"));
  // The user cannot resume against the hold.
  EXPECT_EQ(agent_->Post("/repo/resume", {{"id", repo_}}).status, 200);
  EXPECT_EQ(state(), "Paused");

  // The release sets it going: the newly excluded files are removed at the
  // server.
  json released = held;
  released["service_status"] = "";
  ASSERT_TRUE(peers_->PutConfig("ana", released));
  ASSERT_TRUE(agent_->WaitLog("Central wants us to go go go!", 1, 30s)) << tail(agent_->Log());
  waitMarked(2);
  files = peers_->Files(repo_);
  EXPECT_FALSE(files.contains("notes.tmp"));
  EXPECT_FALSE(files.contains("docs/sub/old.bak"));
  EXPECT_TRUE(files.contains("a.txt"));
  EXPECT_EQ(agent_->Count("Delete-Excluding"), 2);
  EXPECT_NE(state(), "Paused");
  EXPECT_EQ(agent_->Get("/status").Json().value("service_status", "?"), "");
  auto expected = Contents(source_);
  expected.erase("notes.tmp");
  expected.erase("docs/sub/old.bak");
  EXPECT_EQ(Diff(expected, restored("restore-2")), "");

  // A full-rescan order sends every file again: one more version each.
  std::map<std::string, size_t> versions;
  for (const auto& [path, v] : files)
    if (v.value("kind", "") == "file") versions[path] = peers_->Versions(repo_, path).size();
  ASSERT_FALSE(versions.empty());
  ASSERT_EQ(peers_->Call("POST", "/admin/accounts/ana/rescan").status, 200);
  ASSERT_TRUE(agent_->WaitLog("Tree completly invalidated", 1, 30s)) << tail(agent_->Log());
  waitMarked(3);
  for (const auto& [path, n] : versions) EXPECT_EQ(peers_->Versions(repo_, path).size(), n + 1) << path;
  EXPECT_FALSE(peers_->Files(repo_).contains("notes.tmp"));
  EXPECT_EQ(Diff(expected, restored("restore-3")), "");

  // A log order: the agent uploads a support bundle to the management
  // service.
  ASSERT_EQ(peers_->Call("DELETE", "/admin/mgmt/calls").status, 200);
  ASSERT_EQ(peers_->Call("POST", "/admin/accounts/ana/logs", R"({"type":"SEND"})").status, 200);
  json support;
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& c : peers_->Call("GET", "/admin/mgmt/calls").Json())
          if (c.value("path", "") == "/api/support") support = c;
        return !support.is_null();
      },
      30s))
      << tail(agent_->Log());
  EXPECT_EQ(support.value("method", ""), "POST");
  EXPECT_EQ(support.value("status", 0), 200);
  const json bundle = json::parse(support.value("body", ""), nullptr, false);
  ASSERT_TRUE(bundle.is_object()) << support.dump().substr(0, 2000);
  EXPECT_EQ(bundle.value("label", ""), "[AUTO]");
  EXPECT_NE(bundle.value("msg", "").find("Tree completly invalidated"), std::string::npos);
  EXPECT_EQ(state(), "Idle");
}

// ---------------------------------------------------------------------------
// Faults: a server that drops connections and stalls, and an agent killed
// in the middle of its work.

class Faults : public AgentWithPeers {
 protected:
  Faults() : AgentWithPeers("faults") {}
};

TEST_F(Faults, DroppedConnectionsAtEveryRequestTypeAndAStall) {
  MakeFixture(source_);
  for (int i = 0; i < 12; ++i) WriteFile(source_ / "photos" / ("p" + std::to_string(i)), RandomBytes(3000 + i, i));
  startAndAdd();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(Eventually([&] { auto s = status(); return s.size() == 6 && s[4] == "Connected"; }, 30s));

  // Each request type of a backup is dropped once, and one block stalls for
  // longer than a keep-alive period.
  const std::vector<std::string> types = {"AUTH",         "KEEP_ALIVE", "GET_THROTTLE", "PRESEND_FILE",
                                          "BLOCK_EXISTS", "SEND_BLOCK", "SEND_FILE",    "REMOVE_FILE"};
  json plan = {{"drop", json::array()}, {"stall", {{{"request", "SEND_BLOCK"}, {"ms", 6000}, {"times", 1}}}}};
  for (const auto& t : types) plan["drop"].push_back({{"request", t}, {"times", 1}});
  const Answer planted = peers_->Call("PUT", "/admin/faults", plan.dump());
  ASSERT_EQ(planted.status, 200) << planted.body;

  // A new configuration brings a throttle query.
  json config = config_;
  config["exclusions"] = {"*.never"};
  ASSERT_TRUE(peers_->PutConfig("ana", config));
  ASSERT_EQ(select(Selection(source_.string())).status, 200);
  ASSERT_EQ(agent_->Post("/repo/resume", {{"id", repo_}}).status, 200);
  waitMarked(1);
  EXPECT_EQ(Diff(Contents(source_), restored("restore-1")), "");

  // A deletion brings a removal.
  fs::remove(source_ / "photos" / "p3");
  ASSERT_EQ(select(Selection(source_.string())).status, 200);
  waitMarked(2);
  EXPECT_EQ(Diff(Contents(source_), restored("restore-2")), "");

  // Every planted fault was used, each where it was meant to be.
  const json left = peers_->Call("GET", "/admin/faults").Json();
  EXPECT_TRUE(left["drop"].empty()) << left.dump();
  EXPECT_TRUE(left["stall"].empty()) << left.dump();
  const std::string serverLog = Slurp(peers_->log());
  for (const auto& t : types)
    EXPECT_NE(serverLog.find("dropping the connection at " + t + " (planted fault)"), std::string::npos) << t;
  EXPECT_GE(agent_->Count("Error while sending request"), static_cast<int>(types.size()) - 1);
  const auto failures = agent_->CheckStateFiles("ana", {repo_});
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

TEST_F(Faults, AgentKilledAtRandomMomentsFinishesTheBackup) {
  constexpr int kFiles = 2000;
  const uint32_t seed = std::random_device{}();
  RecordProperty("seed", std::to_string(seed));
  std::cout << "kill points seeded with " << seed << "\n";
  std::mt19937 gen(seed);
  for (int i = 0; i < kFiles; ++i) {
    const fs::path folder = source_ / ("f" + std::to_string(i / 50));
    if (i % 50 == 0) fs::create_directories(folder);
    WriteFile(folder / ("file" + std::to_string(i) + ".dat"),
              RandomBytes(std::uniform_int_distribution<size_t>(0, 3000)(gen), gen()));
  }
  const auto expected = Contents(source_);
  startAndAdd();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(select(Selection(source_.string())).status, 200);
  ASSERT_EQ(agent_->Post("/repo/resume", {{"id", repo_}}).status, 200);

  // Kill points: random shares of the files recorded at the server.
  std::vector<int> points;
  for (int i = 0; i < 3; ++i) points.push_back(std::uniform_int_distribution<int>(kFiles / 20, kFiles * 8 / 10)(gen));
  std::sort(points.begin(), points.end());
  size_t recorded = 0;
  int kills = 0;
  for (int point : points) {
    ASSERT_TRUE(Eventually(
        [&] {
          recorded = peers_->Files(repo_).size();
          return recorded >= static_cast<size_t>(point) || agent_->Count(kMarked) > 0;
        },
        kScanLimit, 400ms))
        << "stuck at " << recorded << " files; log tail:\n"
        << tail(agent_->Log());
    if (agent_->Count(kMarked) > 0) break;  // finished before this point
    agent_->Kill();
    ++kills;
    std::cout << "killed with " << recorded << " paths recorded (point " << point << ")\n";
    expectModsRecorded();
    // Whatever the moment, the state files on disk load.
    const auto failures = agent_->CheckStateFiles("ana", {repo_});
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    // Restarted: the interrupted backup goes on once a scan is asked for
    // (the first-scan timer alone would wait an hour).
    const size_t before = recorded;
    agent_->Start();
    ASSERT_TRUE(agent_->WaitControl()) << tail(agent_->Log());
    EXPECT_GE(peers_->Files(repo_).size(), before);  // nothing recorded is lost
    ASSERT_EQ(agent_->Post("/repo/resume", {{"id", repo_}}).status, 200);
    ASSERT_EQ(select(Selection(source_.string())).status, 200);
  }
  // Every point lies well before the end of the backup.
  EXPECT_EQ(kills, static_cast<int>(points.size()));
  waitMarked(1);
  EXPECT_EQ(Diff(expected, restored("restore")), "");
  // The stop route ends the process without waiting for its answer to go
  // out, so only the exit tells.
  (void)agent_->Post("/service/stop");
  EXPECT_EQ(agent_->WaitExit(20s), 0);
  const auto failures = agent_->CheckStateFiles("ana", {repo_});
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

// ---------------------------------------------------------------------------
// Crashes and refusals that must not leave deleted files live at the server.

class Crashes : public AgentWithPeers {
 protected:
  Crashes() : AgentWithPeers("crashes") {}

  // Whether the server's newest version of `path` marks it deleted.
  bool markedDeleted(const std::string& path) {
    const auto versions = peers_->Versions(repo_, path);
    return !versions.empty() && versions.back().value("kind", "") == "removed";
  }
};

TEST_F(Crashes, FilesRecordedBeforeAKillAndGoneWhileDownAreMarkedDeleted) {
  const std::string known = RandomBytes(5000, 11);
  WriteFile(source_ / "keep.txt", known);
  startAndAdd();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(select(Selection(source_.string())).status, 200);
  ASSERT_EQ(agent_->Post("/repo/resume", {{"id", repo_}}).status, 200);
  waitMarked(1);

  // Two new files made of blocks the server holds are recorded at once; the
  // block of the file after them stalls at the server, so the scan cannot
  // reach its tree save. The agent is killed in that window.
  WriteFile(source_ / "victim-deleted.txt", known);
  WriteFile(source_ / "victim-renamed.txt", known);
  WriteFile(source_ / "zzz.txt", RandomBytes(5000, 12));
  const json plan = {{"stall", {{{"request", "SEND_BLOCK"}, {"ms", 30000}, {"times", 1}}}}};
  ASSERT_EQ(peers_->Call("PUT", "/admin/faults", plan.dump()).status, 200);
  ASSERT_EQ(select(Selection(source_.string())).status, 200);
  ASSERT_TRUE(Eventually(
      [&] {
        const auto files = peers_->Files(repo_);
        return files.contains("victim-deleted.txt") && files.contains("victim-renamed.txt");
      },
      kScanLimit))
      << tail(agent_->Log());
  // The modifications log is saved beside the uploads, not at the next tree
  // save: while the scan is stalled it already names the two files.
  const std::vector<std::string> newest = {"victim-renamed.txt", "victim-deleted.txt"};
  ASSERT_TRUE(Eventually(
      [&] {
        const auto mods = savedMods();
        return mods.size() >= 2 && std::vector<std::string>(mods.begin(), mods.begin() + 2) == newest;
      },
      20s))
      << ::testing::PrintToString(savedMods());
  ASSERT_FALSE(peers_->Files(repo_).contains("zzz.txt"));
  agent_->Kill();
  EXPECT_EQ(agent_->Count(kMarked), 1) << "killed before the scan ended";
  // And the kill leaves it whole.
  const auto afterKill = savedMods();
  ASSERT_GE(afterKill.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(afterKill.begin(), afterKill.begin() + 2), newest);
  expectModsRecorded();

  // While the agent is down one file is deleted and the other renamed.
  fs::remove(source_ / "victim-deleted.txt");
  fs::rename(source_ / "victim-renamed.txt", source_ / "renamed.txt");
  agent_->Start();
  ASSERT_TRUE(agent_->WaitControl()) << tail(agent_->Log());
  ASSERT_EQ(agent_->Post("/repo/resume", {{"id", repo_}}).status, 200);
  ASSERT_EQ(select(Selection(source_.string())).status, 200);
  waitMarked(2);

  const auto files = peers_->Files(repo_);
  EXPECT_FALSE(files.contains("victim-deleted.txt"));
  EXPECT_FALSE(files.contains("victim-renamed.txt"));
  EXPECT_TRUE(files.contains("renamed.txt"));
  EXPECT_TRUE(files.contains("zzz.txt"));
  EXPECT_TRUE(markedDeleted("victim-deleted.txt"));
  EXPECT_TRUE(markedDeleted("victim-renamed.txt"));
  EXPECT_EQ(Diff(Contents(source_), restored("restore")), "");
  const auto failures = agent_->CheckStateFiles("ana", {repo_});
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

TEST_F(Crashes, ARefusedRemovalOfAFoldersLastEntryIsMadeByTheNextScan) {
  fs::create_directories(source_ / "d");
  WriteFile(source_ / "a.txt", "a");
  WriteFile(source_ / "d" / "first.txt", "first");
  WriteFile(source_ / "d" / "last.txt", "last");
  startAndAdd();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(select(Selection(source_.string())).status, 200);
  ASSERT_EQ(agent_->Post("/repo/resume", {{"id", repo_}}).status, 200);
  waitMarked(1);

  // The last entry of "d" goes; the server refuses its removal once.
  fs::remove(source_ / "d" / "last.txt");
  const json plan = {{"override", {{{"request", "REMOVE_FILE"}, {"response", "SERVER_ERROR"}, {"times", 1}}}}};
  ASSERT_EQ(peers_->Call("PUT", "/admin/faults", plan.dump()).status, 200);
  const int scans = agent_->Count("Quitting scan");
  ASSERT_EQ(select(Selection(source_.string())).status, 200);
  ASSERT_TRUE(agent_->WaitLog("Error deleting branch at server", 1, kScanLimit)) << tail(agent_->Log());
  ASSERT_TRUE(agent_->WaitLog("Quitting scan", scans + 1, kScanLimit)) << tail(agent_->Log());
  EXPECT_EQ(agent_->Count(kMarked), 1) << "a scan that left a removal undone is not complete";
  EXPECT_TRUE(peers_->Files(repo_).contains("d/last.txt"));
  EXPECT_TRUE(peers_->Call("GET", "/admin/faults").Json()["override"].empty());

  // The next scan removes it.
  ASSERT_EQ(select(Selection(source_.string())).status, 200);
  waitMarked(2);
  EXPECT_FALSE(peers_->Files(repo_).contains("d/last.txt"));
  EXPECT_TRUE(markedDeleted("d/last.txt"));
  EXPECT_EQ(Diff(Contents(source_), restored("restore")), "");
}

}  // namespace
}  // namespace ridover::journeys
