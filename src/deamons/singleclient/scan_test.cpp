// The scan through a running client: a folder on disk, an in-process server
// that accepts everything and lets a test act on a request before answering
// it, and a manual clock that decides when steps and check-ins happen.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "deamons/singleclient/client.hpp"
#include "deamons/singleclient/testing.hpp"
#include "log/log.hpp"
#include "protocol/testing.hpp"
#include "utils/fs/fault_fs.hpp"
#include "utils/fs/forwarding_fs.hpp"

namespace ridover::singleclient {
namespace {

namespace stdfs = std::filesystem;
using protocol::Request;
using protocol::Response;
using protocol::testing::PeerStep;
using std::chrono::seconds;

// Lines whose message is exactly `message`.
int Messages(const std::string& message) {
  int n = 0;
  for (auto l : log::GetCache().value_or(std::vector<std::string>{})) {
    while (!l.empty() && l.back() == '\n') l.pop_back();
    n += l.size() >= message.size() + 1 && l.ends_with(";" + message);
  }
  return n;
}

// The names of `node`'s children, in list order.
std::vector<std::string> Children(const Tree& node) {
  std::vector<std::string> out;
  for (const Tree* c = node.SubTreesRoot.get(); c; c = c->Next.get()) out.push_back(c->Name);
  return out;
}

// "f00", "f01", ...
std::string Numbered(int i) { return (i < 10 ? "f0" : "f") + std::to_string(i); }

const Tree* Child(const Tree& node, const std::string& name) {
  for (const Tree* c = node.SubTreesRoot.get(); c; c = c->Next.get()) {
    if (c->Name == name) return c;
  }
  return nullptr;
}

// A server that says yes to everything: blocks are missing, files and
// removals are recorded. `before`, when set, sees each request before it is
// answered (on the peer's task) and may change the answer.
class AcceptingServer {
 public:
  using Hook = std::function<void(const Request&, Response&)>;

  PeerStep answer(const Request& req) {
    Response r;
    r.set_responsetype(Response::OK);
    switch (protocol::GetMsgType(req)) {
      case Request::BLOCK_EXISTS:
        r.set_responsetype(Response::BLOCK_EXISTS);
        r.set_result(false);
        break;
      case Request::GET_THROTTLE:
        r.set_maxbps(0);
        break;
      default:
        break;
    }
    Hook hook;
    {
      std::lock_guard g(mu_);
      hook = before_;
    }
    if (hook) hook(req, r);
    return PeerStep::Answer(r);
  }
  void setHook(Hook h) {
    std::lock_guard g(mu_);
    before_ = std::move(h);
  }

 private:
  std::mutex mu_;
  Hook before_;
};

class ScanTest : public protocol::testing::PKISuite {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() / ("ridover-scan-" + std::to_string(std::random_device{}()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::create_directories(dir_ / "data");
    stdfs::create_directories(dir_ / "ana");
    std::ofstream(dir_ / "ana" / "cert.pem") << pki_->client.cert;
    std::ofstream(dir_ / "ana" / "key.pem") << pki_->client.key;
    log::SetCache(true);
    conf::Agent().configPath.Set((dir_ / "ana").string());
  }
  void TearDown() override {
    server_.setHook({});
    run_ = {};
    client_.reset();
    log::ResetForTest();
    conf::ResetAgentForTest();
    stdfs::remove_all(dir_);
  }

  std::string repo() const { return (dir_ / "data").string(); }
  std::string at(const std::string& rel) const { return repo() + "/" + rel; }
  void write(const std::string& rel, const std::string& content) {
    std::ofstream(dir_ / "data" / rel, std::ios::binary) << content;
  }
  // Moves a file's modification time on, as an edit a second later would.
  void touch(const std::string& rel) {
    const auto p = dir_ / "data" / rel;
    stdfs::last_write_time(p, stdfs::last_write_time(p) + seconds(1));
  }

  // A client built over `files`, not yet running.
  void make(fs::FileSystem* files = nullptr, int32_t blockSize = 1024) {
    connector_.ServeWith([this](const Request& r) { return server_.answer(r); });
    Environment env;
    env.connector = &connector_;
    env.clock = &clock_;
    env.management = management_;
    if (files) env.files = files;
    conf::Config c;
    c.ServerIP = "10.1.1.1";
    c.ServerPort = "4433";
    c.BlockSize = blockSize;
    client_ = SingleClient::New("repo-1", repo(), (dir_ / "ana").string(), c, env);
    client_->SetStatus("Idle");
  }
  // Runs the client until it is connected and every task waits on the clock.
  void run(size_t sleepers = 4) {
    run_ = std::jthread([this](std::stop_token stop) { client_->Run(stop); });
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(seconds(1));
    ASSERT_TRUE(testing::Eventually([&] { return client_->GetNetStatus().first == "Connected"; }));
    // Selection pusher, keep-alive, first-scan timer, stepper.
    ASSERT_TRUE(clock_.WaitForSleepers(sleepers));
  }
  void start(fs::FileSystem* files = nullptr, int32_t blockSize = 1024) {
    make(files, blockSize);
    run();
  }
  // Sets a selection and waits until its step request has been made.
  void select(std::shared_ptr<greylist::GreyList> sel) {
    client_->SetGreylist(std::move(sel));
    ASSERT_TRUE(testing::Eventually([&] { return client_->steps().gonnaDoStep(); }));
  }
  void selectAll() { select(std::make_shared<greylist::GreyList>(repo(), true)); }
  // One scan: requested, handed over on the next tick, waited for.
  void scan() {
    const int before = Messages("Quitting scan");
    client_->pleaseDoStep();
    ASSERT_TRUE(clock_.WaitForSleepers(4));
    clock_.Advance(seconds(1));
    ASSERT_TRUE(testing::Eventually([&] { return Messages("Quitting scan") == before + 1; }));
    ASSERT_TRUE(testing::Eventually([&] { return !client_->steps().doingStep(); }));
  }
  // Requests received from `from` on whose type is `type`, by path.
  std::vector<std::string> paths(Request::RequestType type, size_t from = 0) {
    std::vector<std::string> out;
    const auto req = connector_.Peer(peer_)->Received();
    for (size_t i = from; i < req.size(); ++i) {
      if (protocol::GetMsgType(req[i]) == type) out.push_back(req[i].fileversion().path());
    }
    return out;
  }
  size_t received() { return connector_.Peer(peer_)->Received().size(); }
  std::unique_ptr<Tree> tree() {
    auto t = LoadTree(fs::Default(), client_->treePath());
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().Message());
    return t ? std::move(*t) : std::make_unique<Tree>();
  }
  size_t fullScans() { return recording_.FullScans().size(); }

  stdfs::path dir_;
  ManualClock clock_;
  protocol::testing::PipeConnector connector_{RealClock()};
  AcceptingServer server_;
  testing::RecordingManagement recording_;
  filesutils::Management* management_ = &recording_;
  std::shared_ptr<SingleClient> client_;
  std::jthread run_;
  size_t peer_ = 0;  // the server connection whose requests are looked at
};

TEST_F(ScanTest, VanishedEntriesAreDeletedAndOnesTheServerRefusedAreTriedAgain) {
  stdfs::create_directories(dir_ / "data" / "keep");
  stdfs::create_directories(dir_ / "data" / "x");
  for (const char* n : {"keep/a", "keep/b", "keep/c", "x/a", "x/b"}) write(n, n);
  start();
  selectAll();
  scan();
  ASSERT_EQ(fullScans(), 1u);
  ASSERT_EQ(Children(*Child(*tree(), "keep")), (std::vector<std::string>{"a", "b", "c"}));

  // "keep" loses its last two entries; "x" loses all of them, and the server
  // fails one of those removals.
  stdfs::remove(dir_ / "data" / "keep" / "b");
  stdfs::remove(dir_ / "data" / "keep" / "c");
  stdfs::remove(dir_ / "data" / "x" / "a");
  stdfs::remove(dir_ / "data" / "x" / "b");
  server_.setHook([](const Request& req, Response& r) {
    if (protocol::GetMsgType(req) == Request::REMOVE_FILE && req.fileversion().path() == "x/a")
      r.set_responsetype(Response::SERVER_ERROR);
  });
  const size_t mark = received();
  scan();
  EXPECT_EQ(paths(Request::REMOVE_FILE, mark), (std::vector<std::string>{"keep/b", "keep/c", "x/a", "x/b"}));
  EXPECT_EQ(paths(Request::PRESEND_FILE, mark), std::vector<std::string>{}) << "nothing else changed";
  EXPECT_EQ(Messages("Error deleting branch at server: Server returned SERVER_ERROR to request"), 1);
  EXPECT_EQ(fullScans(), 1u) << "a scan that left an entry at the server is not complete";
  auto t = tree();
  EXPECT_EQ(Children(*Child(*t, "keep")), std::vector<std::string>{"a"});
  ASSERT_NE(Child(*t, "x"), nullptr);
  EXPECT_EQ(Children(*Child(*t, "x")), std::vector<std::string>{"a"}) << "a trailing entry whose removal failed stays";

  // The next scan removes it.
  server_.setHook({});
  const size_t again = received();
  scan();
  EXPECT_EQ(paths(Request::REMOVE_FILE, again), std::vector<std::string>{"x/a"});
  t = tree();
  EXPECT_EQ(Children(*Child(*t, "x")), std::vector<std::string>{});
  EXPECT_EQ(fullScans(), 2u);
}

TEST_F(ScanTest, AFolderThatBecameAFileLeavesTheServerBeforeTheFileIsSent) {
  stdfs::create_directories(dir_ / "data" / "x");
  write("x/inner.txt", "inside");
  write("y", "after");
  start();
  selectAll();
  scan();
  ASSERT_EQ(Children(*Child(*tree(), "x")), std::vector<std::string>{"inner.txt"});

  stdfs::remove_all(dir_ / "data" / "x");
  write("x", "now a file");
  const size_t mark = received();
  scan();
  std::vector<std::string> order;
  const auto req = connector_.Peer(0)->Received();
  for (size_t i = mark; i < req.size(); ++i) {
    const auto type = protocol::GetMsgType(req[i]);
    if (type == Request::REMOVE_FILE) order.push_back("remove " + req[i].fileversion().path());
    if (type == Request::PRESEND_FILE) order.push_back("send " + req[i].fileversion().path());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"remove x", "send x"}));
  const auto t = tree();
  EXPECT_EQ(Children(*t), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(Children(*Child(*t, "x")), std::vector<std::string>{}) << "the folder's children leave the tree";
  EXPECT_EQ(fullScans(), 2u);

  // Recorded as the file now: unchanged, it is not sent again.
  const size_t after = received();
  scan();
  EXPECT_EQ(paths(Request::PRESEND_FILE, after), std::vector<std::string>{});
  EXPECT_EQ(paths(Request::REMOVE_FILE, after), std::vector<std::string>{});
}

TEST_F(ScanTest, AFileThatVanishesBetweenListingAndStatusIsSkippedAndTheScanNotMarked) {
  write("a", "first");
  write("b", "second");
  write("c", "third");
  server_.setHook([this](const Request& req, Response&) {
    if (protocol::GetMsgType(req) == Request::PRESEND_FILE && req.fileversion().path() == "a")
      stdfs::remove(dir_ / "data" / "b");
  });
  start();
  selectAll();
  scan();
  EXPECT_EQ(Messages("Could not read file " + at("b") + ": " +
                     fs::Default().Stat(at("b")).error().Message()),
            1);
  EXPECT_EQ(paths(Request::PRESEND_FILE), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(Children(*tree()), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(fullScans(), 0u);
  EXPECT_EQ(Messages("Not marking CleanScan. cleanscan=false, emptyGlist=false"), 1);
}

TEST_F(ScanTest, ASelectionChangeStopsTheWalkAndTheNextScanAppliesIt) {
  for (const char* n : {"a", "b", "c"}) write(n, n);
  start();
  // While "a" is being announced, the user selects "c" alone.
  auto onlyC = std::make_shared<greylist::GreyList>(repo(), false);
  onlyC->SubTreesRoot = std::make_unique<greylist::GreyList>("c", true);
  server_.setHook([&](const Request& req, Response&) {
    if (protocol::GetMsgType(req) == Request::PRESEND_FILE && req.fileversion().path() == "a") {
      server_.setHook({});
      client_->SetGreylist(onlyC);
    }
  });
  selectAll();
  scan();
  EXPECT_EQ(Messages("Returning on GreyListChanged"), 1);
  EXPECT_EQ(Messages("Could not update tree: Client is now paused"), 1);
  EXPECT_EQ(Messages("Not marking CleanScan. cleanscan=false, emptyGlist=false"), 1);
  EXPECT_EQ(fullScans(), 0u);
  EXPECT_EQ(paths(Request::SEND_FILE), std::vector<std::string>{}) << "the upload of a stopped before its record";
  EXPECT_TRUE(testing::Eventually([&] { return recording_.Greylists().size() == 2; })) << "one push per selection";

  // The selection change asked for another scan, which starts from the top.
  ASSERT_TRUE(testing::Eventually([&] { return client_->steps().gonnaDoStep(); }));
  const size_t mark = received();
  scan();
  EXPECT_EQ(paths(Request::PRESEND_FILE, mark), std::vector<std::string>{"c"});
  EXPECT_EQ(Children(*tree()), std::vector<std::string>{"c"});
  EXPECT_EQ(fullScans(), 1u);
}

TEST_F(ScanTest, AnEmptySelectionIsAppliedRemovesEverythingAndIsNotReportedComplete) {
  stdfs::create_directories(dir_ / "data" / "d");
  write("a", "a");
  write("d/b", "b");
  start();
  selectAll();
  scan();
  ASSERT_EQ(fullScans(), 1u);

  select(std::make_shared<greylist::GreyList>(repo(), false));
  write("new", "not selected");
  const size_t mark = received();
  scan();
  EXPECT_EQ(paths(Request::REMOVE_FILE, mark), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(paths(Request::PRESEND_FILE, mark), std::vector<std::string>{});
  EXPECT_EQ(Children(*tree()), std::vector<std::string>{});
  EXPECT_EQ(Messages("Not marking CleanScan. cleanscan=true, emptyGlist=true"), 1);
  EXPECT_EQ(fullScans(), 1u);
}

TEST_F(ScanTest, TheTreeIsSavedEveryTenChangesAndTheCountStartsAgain) {
  // What the tree file held when each file was announced.
  std::mutex mu;
  std::map<std::string, size_t> savedAt;
  for (int i = 0; i < 25; ++i) write(Numbered(i), "x");
  server_.setHook([&](const Request& req, Response&) {
    if (protocol::GetMsgType(req) != Request::PRESEND_FILE) return;
    auto t = LoadTree(fs::Default(), client_->treePath());
    std::lock_guard g(mu);
    savedAt[req.fileversion().path()] = t ? Children(**t).size() : 0;
    if (req.fileversion().path() == "f10" || req.fileversion().path() == "f20") {
      EXPECT_EQ(client_->accuChanges(), 0) << req.fileversion().path();
    }
  });
  start();
  selectAll();
  scan();
  server_.setHook({});
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(savedAt[Numbered(i)], size_t(i / 10 * 10)) << i;
  }
  EXPECT_EQ(Children(*tree()).size(), 25u) << "the end of the scan saves the rest";
  EXPECT_EQ(client_->accuChanges(), 0);

  // Removals and resends count as changes too: seven removed, four resent.
  for (int i = 0; i < 7; ++i) stdfs::remove(dir_ / "data" / Numbered(i));
  for (int i = 7; i < 11; ++i) touch(Numbered(i));
  std::atomic<int> treeAtF10{-1};
  server_.setHook([&](const Request& req, Response&) {
    if (protocol::GetMsgType(req) == Request::PRESEND_FILE && req.fileversion().path() == "f10") {
      auto t = LoadTree(fs::Default(), client_->treePath());
      treeAtF10 = t ? int(Children(**t).size()) : -1;
    }
  });
  scan();
  EXPECT_EQ(treeAtF10.load(), 18) << "seven removals and three resends saved before the eleventh change";
}

TEST_F(ScanTest, ExclusionsRemoveRecordedFilesAndSkipNewOnesButNeverFolders) {
  stdfs::create_directories(dir_ / "data" / "d.tmp");
  write("a.tmp", "old");
  write("b.txt", "kept");
  write("d.tmp/in.tmp", "inside");
  start();
  selectAll();
  scan();
  ASSERT_EQ(paths(Request::PRESEND_FILE), (std::vector<std::string>{"a.tmp", "b.txt", "d.tmp/in.tmp"}));

  // The next check-in brings "*.tmp".
  const std::string text = R"({"server_ip":"10.1.1.1","server_port":"4433","block_size":1024,"exclusions":["*.tmp"]})";
  server_.setHook([&](const Request& req, Response& r) {
    if (protocol::GetMsgType(req) == Request::KEEP_ALIVE && req.confighash() != conf::MD5String(text))
      r.set_configuration(text);
  });
  clock_.Advance(seconds(5));
  ASSERT_TRUE(testing::Eventually([&] { return client_->configHash() == conf::MD5String(text); }));
  write("c.tmp", "new");
  write("d.tmp/new.txt", "new");
  const size_t mark = received();
  scan();
  EXPECT_EQ(Messages("Delete-Excluding '" + at("a.tmp") + "'"), 1);
  EXPECT_EQ(Messages("Delete-Excluding '" + at("d.tmp/in.tmp") + "'"), 1);
  EXPECT_EQ(paths(Request::REMOVE_FILE, mark), (std::vector<std::string>{"a.tmp", "d.tmp/in.tmp"}));
  EXPECT_EQ(paths(Request::PRESEND_FILE, mark), std::vector<std::string>{"d.tmp/new.txt"})
      << "c.tmp is neither sent nor recorded";
  const auto t = tree();
  EXPECT_EQ(Children(*t), (std::vector<std::string>{"b.txt", "d.tmp"}));
  EXPECT_EQ(Children(*Child(*t, "d.tmp")), std::vector<std::string>{"new.txt"});
  EXPECT_EQ(fullScans(), 2u);
}

TEST_F(ScanTest, AFileThatBecameAFolderIsWalkedWithoutAFolderRecord) {
  write("x", "a file");
  start();
  selectAll();
  scan();
  stdfs::remove(dir_ / "data" / "x");
  stdfs::create_directories(dir_ / "data" / "x");
  write("x/inner.txt", "inside");
  const size_t mark = received();
  scan();
  EXPECT_EQ(paths(Request::PRESEND_FILE, mark), std::vector<std::string>{"x/inner.txt"});
  for (const auto& req : connector_.Peer(0)->Received()) {
    if (protocol::GetMsgType(req) == Request::SEND_FILE) {
      EXPECT_NE(req.fileversion().type(), 0u) << req.fileversion().path();
    }
  }
  EXPECT_EQ(Children(*Child(*tree(), "x")), std::vector<std::string>{"inner.txt"});
  EXPECT_EQ(fullScans(), 2u);
}

TEST_F(ScanTest, ADecomposedNameIsSentAndRecordedComposedAndReadFromDisk) {
  const std::string decomposed = "cafe\xcc\x81.txt";  // e + combining acute
  const std::string composed = "caf\xc3\xa9.txt";
  write(decomposed, "coffee");
  start();
  selectAll();
  scan();
  EXPECT_EQ(paths(Request::PRESEND_FILE), std::vector<std::string>{composed});
  const auto req = connector_.Peer(0)->Received();
  bool sent = false;
  for (const auto& r : req) sent = sent || (protocol::GetMsgType(r) == Request::SEND_BLOCK && r.block().content() == "coffee");
  EXPECT_TRUE(sent) << "the content is read through the name on disk";
  EXPECT_EQ(Children(*tree()), std::vector<std::string>{composed});
  EXPECT_EQ(fullScans(), 1u);

  // Unchanged, it is found under its composed name: nothing to send.
  const size_t mark = received();
  scan();
  EXPECT_EQ(paths(Request::PRESEND_FILE, mark), std::vector<std::string>{});
  EXPECT_EQ(paths(Request::REMOVE_FILE, mark), std::vector<std::string>{});
  EXPECT_EQ(fullScans(), 2u);
}

TEST_F(ScanTest, AFolderWhoseNameIsDecomposedIsListedByItsNameOnDisk) {
  const std::string decomposed = "re\xcc\x81sume\xcc\x81";
  const std::string composed = "r\xc3\xa9sum\xc3\xa9";
  stdfs::create_directories(dir_ / "data" / decomposed / "old");
  write(decomposed + "/cv.txt", "curriculum");
  write(decomposed + "/old/" + decomposed + ".txt", "older");
  start();
  selectAll();
  scan();
  EXPECT_EQ(paths(Request::PRESEND_FILE),
            (std::vector<std::string>{composed + "/cv.txt", composed + "/old/" + composed + ".txt"}));
  EXPECT_EQ(fullScans(), 1u);
  const auto t = tree();
  ASSERT_NE(Child(*t, composed), nullptr);
  EXPECT_EQ(Children(*Child(*t, composed)), (std::vector<std::string>{"cv.txt", "old"}));

  // Known now: a change inside is found and sent under the composed path.
  write(decomposed + "/cv.txt", "curriculum vitae");
  touch(decomposed + "/cv.txt");
  const size_t mark = received();
  scan();
  EXPECT_EQ(paths(Request::PRESEND_FILE, mark), std::vector<std::string>{composed + "/cv.txt"});
  EXPECT_EQ(paths(Request::REMOVE_FILE, mark), std::vector<std::string>{});
  EXPECT_EQ(fullScans(), 2u);
}

TEST_F(ScanTest, UnreadableFoldersAndFilesLeaveTheScanUnmarked) {
  stdfs::create_directories(dir_ / "data" / "sub");
  write("a", "a");
  write("sub/b", "b");
  const struct {
    const char* name;
    std::string path;  // as the walk asks for it
    std::string line;
    int updateTreeLines;
  } cases[] = {
      {"root", repo(), "Could not read " + repo() + ": ", 0},
      {"folder", at("sub"), "Could not read " + at("sub") + ": ", 0},
      {"known file", at("a"), "Could not read file " + at("a") + ": ", 0},
  };
  fs::FaultFileSystem files;
  start(&files);
  selectAll();
  scan();
  ASSERT_EQ(fullScans(), 1u);
  for (const auto& c : cases) {
    touch("a");
    touch("sub/b");
    files.Inject(c.path, fs::Fault::kPermission);
    log::ResetForTest();
    log::SetCache(true);
    scan();
    files.Clear();
    int lines = 0;
    for (const auto& l : log::GetCache().value_or(std::vector<std::string>{})) lines += l.find(c.line) != std::string::npos;
    EXPECT_EQ(lines, 1) << c.name;
    EXPECT_EQ(testing::LogLines("Could not update tree"), c.updateTreeLines) << c.name;
    EXPECT_EQ(Messages("Not marking CleanScan. cleanscan=false, emptyGlist=false"), 1) << c.name;
    EXPECT_EQ(fullScans(), 1u) << c.name;
    const auto t = tree();
    EXPECT_EQ(Children(*t), (std::vector<std::string>{"a", "sub"})) << c.name << ": the tree keeps its entries";
    EXPECT_EQ(Children(*Child(*t, "sub")), std::vector<std::string>{"b"}) << c.name;
  }
}

// The real file system, counting the listings of each folder. Its walk is
// the one by paths, so the walk's listings are counted too.
class CountingFileSystem final : public fs::ForwardingFileSystem {
 public:
  Result<std::vector<fs::FileStat>> ReadDir(const std::string& d) override {
    {
      std::lock_guard g(mu_);
      ++listed_[d];
    }
    return base_.ReadDir(d);
  }

  std::map<std::string, int> Take() {
    std::lock_guard g(mu_);
    return std::exchange(listed_, {});
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> listed_;
};

// The real file system, where the files named in `offline` have their content
// elsewhere (as an online-only cloud file does): marked so in every listing
// and status, and counted when something opens them.
class OfflineFileSystem final : public fs::ForwardingFileSystem {
 public:
  std::set<std::string> offline;
  std::atomic<int> opened{0};

  Result<std::vector<fs::FileStat>> ReadDir(const std::string& d) override {
    auto entries = base_.ReadDir(d);
    if (entries) {
      for (fs::FileStat& e : *entries) mark(d + "/" + e.Name, e);
    }
    return entries;
  }
  Result<fs::FileStat> Stat(const std::string& n) override {
    auto st = base_.Stat(n);
    if (st) mark(n, *st);
    return st;
  }
  Result<fs::FileStat> Lstat(const std::string& n) override {
    auto st = base_.Lstat(n);
    if (st) mark(n, *st);
    return st;
  }
  Result<fs::File> Open(const std::string& n) override {
    if (offline.count(n)) ++opened;
    return base_.Open(n);
  }

 private:
  void mark(const std::string& path, fs::FileStat& st) const {
    if (offline.count(path)) st.Mode |= fs::kModeOffline;
  }
};

// A file whose content is not on this machine is never opened: a new one is
// not sent, a known one keeps what the server has (nothing is removed or sent
// again), and each scan says so in one line.
TEST_F(ScanTest, AFileWhoseContentIsNotOnThisMachineIsLeftOutAndNeverOpened) {
  write("a", "a");
  write("cloud", "only a placeholder here");
  write("kept", "kept");
  OfflineFileSystem files;
  files.offline = {at("cloud")};
  start(&files);
  selectAll();
  log::ResetForTest();
  log::SetCache(true);
  scan();
  EXPECT_EQ(paths(Request::PRESEND_FILE), (std::vector<std::string>{"a", "kept"}));
  EXPECT_EQ(Children(*tree()), (std::vector<std::string>{"a", "kept"}));
  EXPECT_EQ(testing::LogLines("Left out 1 files whose content is not on this machine (online-only or offline), " +
                              at("cloud") + " among them"),
            1);
  EXPECT_EQ(fullScans(), 1u);

  // The provider frees the space of a file that was backed up.
  files.offline.insert(at("kept"));
  touch("kept");
  log::ResetForTest();
  log::SetCache(true);
  const size_t mark = received();
  scan();
  EXPECT_EQ(paths(Request::PRESEND_FILE, mark), std::vector<std::string>{});
  EXPECT_EQ(paths(Request::REMOVE_FILE, mark), std::vector<std::string>{});
  EXPECT_EQ(Children(*tree()), (std::vector<std::string>{"a", "kept"}));
  EXPECT_EQ(testing::LogLines("Left out 2 files whose content is not on this machine"), 1);
  EXPECT_EQ(files.opened.load(), 0);
  log::ResetForTest();
}

// A named pipe or a socket in a selected folder is left out as a link is:
// never opened (a pipe would have no writer), no snapshot, and the scan stays
// clean, so the full scan is marked.
TEST_F(ScanTest, ANamedPipeOrASocketIsLeftOutAndTheScanStaysClean) {
  write("a", "a");
  ASSERT_EQ(::mkfifo((dir_ / "data" / "pipe").c_str(), 0600), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string socketPath = (dir_ / "data" / "socket").string();
  ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  start();
  selectAll();
  log::ResetForTest();
  log::SetCache(true);
  scan();
  EXPECT_EQ(paths(Request::PRESEND_FILE), std::vector<std::string>{"a"});
  EXPECT_EQ(testing::LogLines("Using VSS"), 0);
  EXPECT_EQ(testing::LogLines("Not marking CleanScan"), 0);
  EXPECT_EQ(fullScans(), 1u);
  EXPECT_EQ(Children(*tree()), std::vector<std::string>{"a"});
  ::close(listener);
  log::ResetForTest();
}

// Makes a folder's last change a minute old, as if nobody had touched it since.
void Settle(const stdfs::path& folder) {
  stdfs::last_write_time(folder, stdfs::file_time_type::clock::now() - std::chrono::minutes(1));
}

// The estimate's listing of a folder serves the walk that follows it while
// the folder is unchanged: an unchanged re-scan lists each folder once.
TEST_F(ScanTest, TheWalkTakesTheEstimatesListingOfAnUnchangedFolder) {
  for (const char* f : {"old", "old/deep", "new"}) stdfs::create_directories(dir_ / "data" / f);
  write("old/a", "a");
  write("old/deep/b", "b");
  write("new/c", "c");
  for (const char* f : {"", "old", "old/deep"}) Settle(dir_ / "data" / f);
  CountingFileSystem files;
  start(&files);
  selectAll();
  scan();
  ASSERT_EQ(paths(Request::PRESEND_FILE), (std::vector<std::string>{"new/c", "old/a", "old/deep/b"}));

  files.Take();
  const size_t mark = received();
  scan();
  const std::map<std::string, int> want = {
      {repo(), 1}, {at("old"), 1}, {at("old/deep"), 1},
      // Changed in the last seconds: it could change again within the same
      // tick of the file system's clock, so the walk lists it again.
      {at("new"), 2}};
  EXPECT_EQ(files.Take(), want);
  EXPECT_EQ(paths(Request::PRESEND_FILE, mark), std::vector<std::string>{});
  EXPECT_EQ(fullScans(), 2u);
}

// A folder that changes between the estimate and the walk is listed again,
// so what was added meanwhile is sent by this scan.
TEST_F(ScanTest, AFolderChangedAfterTheEstimateIsListedAgainByTheWalk) {
  stdfs::create_directories(dir_ / "data" / "old");
  write("old/a", "a");
  Settle(dir_ / "data" / "old");
  Settle(dir_ / "data");
  fs::FaultFileSystem files;
  start(&files);
  selectAll();
  scan();
  ASSERT_EQ(paths(Request::PRESEND_FILE), std::vector<std::string>{"old/a"});

  // The estimate's listing of the folder comes first, then the walk's.
  files.Before(at("old"), [] {});
  files.Before(at("old"), [this] { write("old/b", "b"); });
  const size_t mark = received();
  scan();
  EXPECT_EQ(paths(Request::PRESEND_FILE, mark), std::vector<std::string>{"old/b"});
  EXPECT_EQ(Children(*Child(*tree(), "old")), (std::vector<std::string>{"a", "b"}));
}

// A folder or file swapped for a link between its listing and its use must
// not lead the walk outside the repository: nothing of the link's target may
// reach the server.
struct SwapCase {
  const char* name;
  bool firstScanDone;  // the swap happens in a later scan, on known entries
  const char* trigger;  // the PRESEND_FILE during which the swap happens
  const char* swapped;  // what becomes a link
  const char* target;   // below the secret folder; empty: the folder itself
};

class SwapTest : public ScanTest, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(SwapTest, ANameSwappedForALinkAfterItsListingIsNotFollowed) {
  const SwapCase& c = GetParam();
  const stdfs::path secret = dir_ / "secret";
  stdfs::create_directories(secret);
  std::ofstream(secret / "b") << "SECRET-b";
  std::ofstream(secret / "key") << "SECRET-key";
  stdfs::create_directories(dir_ / "data" / "docs");
  write("a", "plain a");
  write("docs/b", "plain b");
  start();
  selectAll();
  if (c.firstScanDone) {
    scan();
    ASSERT_EQ(fullScans(), 1u);
    touch("a");
    touch("docs/b");
  }
  const stdfs::path swapped = dir_ / "data" / c.swapped;
  server_.setHook([&c, swapped, secret, this](const Request& req, Response&) {
    if (protocol::GetMsgType(req) != Request::PRESEND_FILE || req.fileversion().path() != c.trigger) return;
    if (stdfs::is_symlink(swapped)) return;
    stdfs::rename(swapped, dir_ / "moved-away");
    if (std::string(c.target).empty()) {
      stdfs::create_directory_symlink(secret, swapped);
    } else {
      stdfs::create_symlink(secret / c.target, swapped);
    }
  });
  const size_t mark = received();
  scan();
  server_.setHook({});
  ASSERT_TRUE(stdfs::is_symlink(swapped)) << "the swap did not happen";
  const auto req = connector_.Peer(0)->Received();
  for (size_t i = mark; i < req.size(); ++i) {
    EXPECT_EQ(req[i].block().content().find("SECRET"), std::string::npos) << "a block of the link's target was sent";
    EXPECT_NE(req[i].fileversion().path(), "docs/key");
  }
  EXPECT_EQ(fullScans(), c.firstScanDone ? 1u : 0u) << "a scan that skipped a replaced entry is not complete";
}

INSTANTIATE_TEST_SUITE_P(Walk, SwapTest,
                         ::testing::Values(SwapCase{"NewFolder", false, "a", "docs", ""},
                                           SwapCase{"KnownFolder", true, "a", "docs", ""},
                                           SwapCase{"NewFile", false, "docs/b", "docs/b", "b"},
                                           SwapCase{"KnownFile", true, "docs/b", "docs/b", "key"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The server orders a full rescan while a scan runs: during the replay of
// the pending paths, or during the uploads. The order waits for the scan, so
// the scan's own results (tree times, blocks cache) cannot undo it: the next
// scan sends every file again and asks for every block.
class FullRescanTest : public ScanTest {
 protected:
  void during(Request::RequestType type, const std::string& path) {
    write("a", "aaaa");
    write("b", "bbbb");
    write("c", "cccc");
    auto& turns = client_->link().turns;
    std::atomic<bool> fired{false}, armed{false};
    server_.setHook([&](const Request& req, Response& r) {
      const auto t = protocol::GetMsgType(req);
      if (t == Request::KEEP_ALIVE && armed.exchange(false)) r.set_fullrescan(true);
      if (t != type || req.fileversion().path() != path || fired.exchange(true)) return;
      armed = true;
      // The check-in comes now, and waits for its turn behind this request.
      const uint64_t taken = turns.taken();
      ASSERT_TRUE(clock_.WaitForSleepers(4));
      clock_.Advance(seconds(5));
      EXPECT_TRUE(testing::Eventually([&] { return turns.taken() == taken + 1; }));
    });
    selectAll();
    scan();
    ASSERT_TRUE(fired.load());
    ASSERT_TRUE(testing::Eventually([&] { return Messages("Tree completly invalidated") == 1; }));
    server_.setHook({});
    EXPECT_EQ(fullScans(), 1u);
    EXPECT_EQ(paths(Request::PRESEND_FILE), (std::vector<std::string>{"a", "b", "c"}));

    // Every recorded time is cleared and the stored cache is empty.
    const auto saved = tree();
    for (const char* n : {"a", "b", "c"}) {
      ASSERT_NE(Child(*saved, n), nullptr) << n;
      EXPECT_TRUE(Child(*saved, n)->Modification == TreeTime{}) << n;
    }
    forgetfulCache::BasicFCache stored(16);
    stored.Add("stale");
    ASSERT_FALSE(stored.Load((dir_ / "ana" / "repo-1.bcache").string()));
    EXPECT_EQ(stored.Len(), 0u);

    // The step the order asked for sends everything again.
    ASSERT_TRUE(client_->steps().gonnaDoStep());
    const size_t mark = received();
    size_t asked = 0;
    scan();
    const auto req = connector_.Peer(0)->Received();
    for (size_t i = mark; i < req.size(); ++i) asked += protocol::GetMsgType(req[i]) == Request::BLOCK_EXISTS;
    EXPECT_EQ(paths(Request::PRESEND_FILE, mark), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(asked, 3u) << "no block is taken as known from before the order";
  }
};

TEST_F(FullRescanTest, AnOrderDuringTheReplayWaitsForTheScan) {
  // An interrupted scan left two paths that have gone since.
  std::ofstream(dir_ / "ana" / "repo-1.flog") << EncodePaths({at("gone1"), at("gone2")});
  start();
  during(Request::REMOVE_FILE, "gone1");
  EXPECT_EQ(paths(Request::REMOVE_FILE), (std::vector<std::string>{"gone1", "gone2"}));
}

TEST_F(FullRescanTest, AnOrderDuringTheUploadsWaitsForTheScan) {
  start();
  during(Request::PRESEND_FILE, "b");
}

TEST_F(ScanTest, TheFilesLogHoldsWhatWasSentSinceTheTreeWasSaved) {
  // A crash after "a" is recorded at the server but before the next tree
  // save must still let the next start remove "a" should it vanish meanwhile.
  for (const char* n : {"a", "b"}) write(n, n);
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> logged;  // the files log when each file was recorded
  server_.setHook([&](const Request& req, Response&) {
    if (protocol::GetMsgType(req) != Request::SEND_FILE) return;
    std::vector<std::string> got{"unreadable"};
    if (auto text = fs::Default().ReadFile((dir_ / "ana" / "repo-1.flog").string(), 1 << 20)) {
      if (auto decoded = DecodePaths(*text)) got = *decoded;
    }
    std::lock_guard g(mu);
    logged[req.fileversion().path()] = got;
  });
  start();
  selectAll();
  scan();
  server_.setHook({});
  // Each path is on disk before the server records it; the log may name
  // the next entries of the listing already (a checkpoint's worth).
  auto holds = [&](const std::string& file, const std::string& path) {
    const auto& l = logged[file];
    return std::find(l.begin(), l.end(), at(path)) != l.end();
  };
  EXPECT_TRUE(holds("a", "a")) << ::testing::PrintToString(logged["a"]);
  EXPECT_TRUE(holds("b", "a") && holds("b", "b")) << ::testing::PrintToString(logged["b"]);
  auto text = fs::Default().ReadFile((dir_ / "ana" / "repo-1.flog").string(), 1 << 20);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "[]") << "emptied once the tree holds them";
}

TEST_F(ScanTest, TheReplayRemovesWhatVanishedAndNeverWhatIsOnDisk) {
  const std::string decomposed = "re\xcc\x81sume\xcc\x81";
  const std::string composed = "r\xc3\xa9sum\xc3\xa9";
  stdfs::create_directories(dir_ / "data" / decomposed);
  write(decomposed + "/cv.txt", "curriculum");
  write("kept", "kept");
  // The first scan's tree save fails, so its paths stay pending for the next.
  fs::FaultFileSystem files;
  files.Inject((dir_ / "ana" / "repo-1.tree.gob.tmp").string(), fs::Fault::kPermission);
  start(&files);
  selectAll();
  scan();
  ASSERT_EQ(paths(Request::PRESEND_FILE), (std::vector<std::string>{"kept", composed + "/cv.txt"}));
  files.Clear();

  // Nothing vanished: the folder and the file whose names on disk are
  // decomposed are found, nothing is removed, nothing is sent again.
  size_t mark = received();
  scan();
  EXPECT_EQ(paths(Request::REMOVE_FILE, mark), std::vector<std::string>{});
  EXPECT_EQ(paths(Request::PRESEND_FILE, mark), std::vector<std::string>{});
  EXPECT_EQ(Children(*Child(*tree(), composed)), std::vector<std::string>{"cv.txt"});

  // A files log naming the folder composed (as older agents wrote it) does
  // not find it on disk, and the server is told it went; the tree forgets
  // it too, so the walk sends it again rather than take it as known. A
  // removal the server refuses stays pending for the next scan.
  run_ = {};
  client_.reset();
  stdfs::remove(dir_ / "data" / "kept");
  const std::string flog = (dir_ / "ana" / "repo-1.flog").string();
  std::ofstream(flog) << EncodePaths({at(composed), at("kept")});
  server_.setHook([](const Request& req, Response& r) {
    if (protocol::GetMsgType(req) == Request::REMOVE_FILE && req.fileversion().path() == "kept")
      r.set_responsetype(Response::SERVER_ERROR);
  });
  peer_ = 1;
  start();
  scan();
  EXPECT_EQ(paths(Request::REMOVE_FILE), (std::vector<std::string>{composed, "kept", "kept"}))
      << "the replay's two, then the walk's for the recorded file";
  EXPECT_EQ(paths(Request::PRESEND_FILE), std::vector<std::string>{composed + "/cv.txt"});
  EXPECT_EQ(Children(*tree()), (std::vector<std::string>{"kept", composed}));
  auto text = fs::Default().ReadFile(flog, 1 << 20);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, EncodePaths({at("kept")})) << "kept through the tree save";
  EXPECT_EQ(fullScans(), 2u) << "a scan that left an entry at the server is not complete";

  server_.setHook({});
  mark = received();
  scan();
  EXPECT_EQ(paths(Request::REMOVE_FILE, mark), std::vector<std::string>{"kept"})
      << "removed by the replay and forgotten by the tree: the walk has nothing left to remove";
  EXPECT_EQ(Children(*tree()), std::vector<std::string>{composed});
  text = fs::Default().ReadFile(flog, 1 << 20);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "[]");
  EXPECT_EQ(fullScans(), 3u);
}

TEST_F(ScanTest, AWhollySelectedFolderJudgesNewEntriesByTheirOwnNameOnly) {
  stdfs::create_directories(dir_ / "data" / "n");
  for (const char* n : {"a", "m", "n/inner", "z", "zz"}) write(n, n);
  start();
  auto sel = std::make_shared<greylist::GreyList>(repo(), true);
  sel->SubTreesRoot = std::make_unique<greylist::GreyList>("z", false);
  std::atomic<int64_t> estimate{-1};
  server_.setHook([&](const Request& req, Response&) {
    if (protocol::GetMsgType(req) == Request::PRESEND_FILE && estimate.load() < 0) {
      estimate = client_->GetToUpload();
    }
  });
  select(sel);
  scan();
  server_.setHook({});
  EXPECT_EQ(paths(Request::PRESEND_FILE), (std::vector<std::string>{"a", "m", "n/inner", "zz"}));
  EXPECT_EQ(estimate.load(), int64_t(std::string("a").size() + std::string("m").size() +
                                     std::string("n/inner").size() + std::string("zz").size()))
      << "the estimate counts what the walk sends";
  EXPECT_EQ(Children(*tree()), (std::vector<std::string>{"a", "m", "n", "zz"}));
}

TEST_F(ScanTest, TheTreeSavedAfterALargeFileHoldsThatFile) {
  std::ofstream(dir_ / "data" / "big", std::ios::binary) << std::string(kSaveTreeAfterFileSize + 1, 'b');
  write("small", "s");
  std::atomic<int> bigInTree{-1};
  server_.setHook([&](const Request& req, Response&) {
    if (protocol::GetMsgType(req) == Request::PRESEND_FILE && req.fileversion().path() == "small") {
      auto t = LoadTree(fs::Default(), client_->treePath());
      bigInTree = t && Child(**t, "big") ? 1 : 0;
    }
  });
  start(nullptr, 8 << 20);
  selectAll();
  scan();
  EXPECT_EQ(bigInTree.load(), 1) << "saved before the next file, with the large one in it";
}

TEST_F(ScanTest, ProgressAndTheEstimateWhileAFileIsSent) {
  const std::string decomposed = "cafe\xcc\x81";
  const std::string composed = "caf\xc3\xa9";
  write("plain", "aaaabbbbcccc");
  write(decomposed, "ddddeeeeffff");
  std::mutex mu;
  std::map<std::string, int> blocks;  // BLOCK_EXISTS questions so far, by file
  std::vector<std::string> seen;      // what the uploads showed at each file's third block
  int64_t estimate = -1, afterWorking = -1, afterIdle = -1;
  std::string current;
  server_.setHook([&](const Request& req, Response&) {
    std::lock_guard g(mu);
    const auto t = protocol::GetMsgType(req);
    if (t == Request::PRESEND_FILE) current = req.fileversion().path();
    if (t == Request::PRESEND_FILE && estimate < 0) {
      estimate = client_->GetToUpload();
      client_->SetStatus("Working");
      afterWorking = client_->GetToUpload();
    }
    if (t != Request::BLOCK_EXISTS || ++blocks[current] != 3) return;
    for (const auto& u : client_->GetUploads())
      seen.push_back(u.Path + " " + std::to_string(u.Uploaded) + "/" + std::to_string(u.Size));
    if (current == "plain") {
      client_->SetStatus("Idle");  // any status but "Working" drops the estimate
      afterIdle = client_->GetToUpload();
    }
  });
  start(nullptr, 4);
  selectAll();
  scan();
  server_.setHook({});
  std::lock_guard g(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{at(composed) + " 8/12", at("plain") + " 8/12"}));
  EXPECT_EQ(estimate, 24);
  EXPECT_EQ(afterWorking, 24);
  EXPECT_EQ(afterIdle, 0);
  EXPECT_GE(Messages("Setting status to Working"), 1);
}

// ---- The first check-in after start and a scan that is already running ----

// A management service whose selection pushes wait until the test opens
// the gate, as a slow service would make them.
class GatedManagement final : public filesutils::Management {
 public:
  explicit GatedManagement(testing::RecordingManagement& record) : record_(record) {}
  Error ReportVersion(const conf::Config& c, Clock& clock, std::stop_token stop) override {
    return record_.ReportVersion(c, clock, stop);
  }
  Error SendGreylist(const std::string& encoded, const conf::Config& c) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_; });
    l.unlock();
    return record_.SendGreylist(encoded, c);
  }
  Error MarkFullScan(const std::string& repoId, const conf::Config& c) override { return record_.MarkFullScan(repoId, c); }
  void set(bool open) {
    std::lock_guard g(mu_);
    open_ = open;
    cv_.notify_all();
  }

 private:
  testing::RecordingManagement& record_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
};

class FirstKeepAliveTest : public ScanTest {
 protected:
  const std::string config_ = R"({"server_ip":"10.1.1.1","server_port":"4433","block_size":4})";
  GatedManagement gated_{recording_};
};

TEST_F(FirstKeepAliveTest, ANewConfigurationThatStopsARunningWalkAsksForAnotherScan) {
  write("a", "aaaabbbbcccc");  // three blocks
  write("b", "b");
  management_ = &gated_;
  make(nullptr, 4);
  // The user's selection is stored before the client runs.
  selectAll();
  ASSERT_TRUE(testing::Eventually([&] { return recording_.Greylists().size() == 1; }));
  gated_.set(false);

  // The check-in's first push waits at the management service, so the scan
  // that the selection asked for starts first.
  std::atomic<uint64_t> ticketsAtFirstBlock{0};
  std::atomic<bool> atFirstBlock{false}, releaseFirstBlock{false};
  auto& turns = client_->link().turns;
  server_.setHook([&](const Request& req, Response& r) {
    switch (protocol::GetMsgType(req)) {
      case Request::BLOCK_EXISTS:
        r.set_result(true);
        if (!atFirstBlock.exchange(true)) {
          ticketsAtFirstBlock = turns.taken();
          testing::Eventually([&] { return releaseFirstBlock.load(); });
        } else {
          // The check-in's answer is being applied: let the walk go on to
          // its next check only once the status shows it.
          EXPECT_TRUE(testing::Eventually([&] { return client_->GetStatus() == "ConfigChanged"; }));
        }
        break;
      case Request::KEEP_ALIVE:
        // Answered once the walk waits for its turn behind it.
        EXPECT_TRUE(testing::Eventually([&] { return turns.taken() == ticketsAtFirstBlock + 2; }));
        r.set_configuration(config_);
        break;
      case Request::GET_THROTTLE:
        // The throttle query waits its turn until the walk has stopped.
        EXPECT_TRUE(testing::Eventually([&] { return Messages("Quitting scan") == 1; }));
        break;
      default:
        break;
    }
  });
  run(/*sleepers=*/3);  // the keep-alive waits at the gate, not on the clock
  clock_.Advance(seconds(1));
  ASSERT_TRUE(testing::Eventually([&] { return atFirstBlock.load(); }));
  gated_.set(true);
  // The check-in takes its ticket behind the walk's request.
  ASSERT_TRUE(testing::Eventually([&] { return turns.taken() == ticketsAtFirstBlock + 1; }));
  releaseFirstBlock = true;

  // The check-in is over when the status is back to "Idle" with the new hash.
  ASSERT_TRUE(testing::Eventually(
      [&] { return client_->configHash() == conf::MD5String(config_) && client_->GetStatus() == "Idle"; }));
  EXPECT_EQ(Messages("Returning on ConfigChanged"), 1);
  EXPECT_EQ(Messages("Could not update tree: Client is now paused"), 1);
  EXPECT_EQ(fullScans(), 0u);
  EXPECT_TRUE(testing::Eventually([&] { return client_->steps().gonnaDoStep(); }))
      << "the stopped walk must be asked for again";
  server_.setHook({});

  // And the next tick runs it to the end.
  ASSERT_TRUE(clock_.WaitForSleepers(4));
  clock_.Advance(seconds(1));
  ASSERT_TRUE(testing::Eventually([&] { return fullScans() == 1; }));
  EXPECT_EQ(Children(*tree()), (std::vector<std::string>{"a", "b"}));
}

TEST_F(FirstKeepAliveTest, ANewConfigurationWithoutARunningScanAsksForNone) {
  write("a", "a");
  server_.setHook([&](const Request& req, Response& r) {
    if (protocol::GetMsgType(req) == Request::KEEP_ALIVE && req.confighash() != conf::MD5String(config_))
      r.set_configuration(config_);
  });
  start();  // the first check-in comes at once and is over when every task sleeps
  EXPECT_EQ(client_->configHash(), conf::MD5String(config_));
  EXPECT_EQ(client_->GetStatus(), "Idle");
  for (int i = 0; i < 3; ++i) {
    const size_t before = clock_.SleepLog().size();
    clock_.Advance(seconds(1));
    ASSERT_TRUE(testing::Eventually([&] { return clock_.SleepLog().size() > before && clock_.Sleepers() == 4; }));
  }
  EXPECT_FALSE(client_->steps().gonnaDoStep());
  EXPECT_EQ(Messages("Starting scan"), 0);
}


// Holds the walk inside the file system: the open of one path waits until the
// test lets it go, as a huge folder or a slow disk would hold a first backup.
class HoldingFileSystem final : public fs::ForwardingFileSystem {
 public:
  explicit HoldingFileSystem(std::string held) : held_(std::move(held)) {}
  Result<fs::File> Open(const std::string& n) override {
    if (n == held_) {
      std::unique_lock l(mu_);
      holding_ = true;
      cv_.notify_all();
      cv_.wait(l, [&] { return released_; });
    }
    return base_.Open(n);
  }
  bool waitHolding() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, seconds(60), [&] { return holding_; });
  }
  void release() {
    std::lock_guard g(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const std::string held_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false, released_ = false;
};

TEST_F(ScanTest, AFullRescanOrderDuringALongScanLeavesTheCheckInsGoing) {
  write("a", "aaaa");
  write("b", "bbbb");
  HoldingFileSystem files(at("b"));
  std::atomic<int> keepAlives{0};
  std::atomic<bool> order{false};
  server_.setHook([&](const Request& req, Response& r) {
    if (protocol::GetMsgType(req) != Request::KEEP_ALIVE) return;
    ++keepAlives;
    if (order.exchange(false)) r.set_fullrescan(true);
  });
  start(&files);
  selectAll();
  client_->pleaseDoStep();
  ASSERT_TRUE(clock_.WaitForSleepers(4));
  clock_.Advance(seconds(1));
  ASSERT_TRUE(files.waitHolding()) << "the walk never reached b";

  // The walk holds the tree. The order comes with one check-in, and the
  // check-ins after it go on every five seconds all the same.
  order = true;
  for (int i = 1; i <= 3; ++i) {
    const int before = keepAlives.load();
    const size_t calls = clock_.SleepCalls();
    ASSERT_TRUE(clock_.WaitForSleepers(4));
    clock_.Advance(seconds(5));
    ASSERT_TRUE(testing::Eventually([&] { return keepAlives.load() == before + 1; })) << "check-in " << i;
    // The keep-alive and the stepper are back on the clock.
    ASSERT_TRUE(clock_.WaitForSleepCalls(calls + 2)) << "check-in " << i;
  }
  EXPECT_EQ(Messages("Forcing full tree rescan"), 1);
  EXPECT_EQ(Messages("Tree completly invalidated"), 0) << "carried out under the walk";

  // The walk ends, then the order is carried out: the next scan sends every
  // file again and asks for every block.
  files.release();
  ASSERT_TRUE(testing::Eventually([&] { return Messages("Tree completly invalidated") == 1; }));
  ASSERT_TRUE(testing::Eventually([&] { return Messages("Quitting scan") == 1; }));
  EXPECT_EQ(fullScans(), 1u);
  const auto saved = tree();
  for (const char* n : {"a", "b"}) {
    ASSERT_NE(Child(*saved, n), nullptr) << n;
    EXPECT_TRUE(Child(*saved, n)->Modification.IsZero()) << n;
  }
  const size_t mark = received();
  scan();
  size_t asked = 0;
  const auto req = connector_.Peer(0)->Received();
  for (size_t i = mark; i < req.size(); ++i) asked += protocol::GetMsgType(req[i]) == Request::BLOCK_EXISTS;
  EXPECT_EQ(paths(Request::PRESEND_FILE, mark), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(asked, 2u) << "no block is taken as known from before the order";
}

TEST_F(ScanTest, AnOrderWithoutAScanIsCarriedOutAtOnce) {
  write("a", "aaaa");
  std::atomic<bool> order{false};
  server_.setHook([&](const Request& req, Response& r) {
    if (protocol::GetMsgType(req) == Request::KEEP_ALIVE && order.exchange(false)) r.set_fullrescan(true);
  });
  start();
  selectAll();
  scan();
  order = true;
  ASSERT_TRUE(clock_.WaitForSleepers(4));
  clock_.Advance(seconds(5));
  ASSERT_TRUE(testing::Eventually([&] { return Messages("Tree completly invalidated") == 1; }));
  // The order asked for a step, which the stepper's tick may have taken.
  ASSERT_TRUE(testing::Eventually(
      [&] { return client_->steps().gonnaDoStep() || Messages("Starting scan") == 2; }));
  ASSERT_TRUE(clock_.WaitForSleepers(4));
  clock_.Advance(seconds(1));
  ASSERT_TRUE(testing::Eventually([&] { return Messages("Quitting scan") == 2; }));
  EXPECT_EQ(paths(Request::PRESEND_FILE), (std::vector<std::string>{"a", "a"})) << "sent again after the order";
}

// A crash after the server recorded a file but before a tree holding it was
// saved leaves its path in the files log. The replay finds it still on disk;
// should it vanish before the walk reaches it, the files log must still name
// it, or the server keeps it for good.
TEST_F(ScanTest, AReplayedPathStaysInTheFilesLogUntilASavedTreeRecordsIt) {
  write("a", "a");
  write("x", "x");
  write("y", "y");
  const std::string flog = (dir_ / "ana" / "repo-1.flog").string();
  std::ofstream(flog) << EncodePaths({at("x"), at("y")});
  // The walk reaches "a" first; "x" goes while it is sent.
  server_.setHook([&](const Request& req, Response&) {
    if (protocol::GetMsgType(req) == Request::PRESEND_FILE && req.fileversion().path() == "a")
      stdfs::remove(dir_ / "data" / "x");
  });
  start();
  selectAll();
  scan();
  server_.setHook({});
  EXPECT_EQ(paths(Request::REMOVE_FILE), std::vector<std::string>{});
  EXPECT_EQ(Children(*tree()), (std::vector<std::string>{"a", "y"}));
  auto text = fs::Default().ReadFile(flog, 1 << 20);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, EncodePaths({at("x")})) << "y is recorded by the saved tree; x by nothing else";

  // The next scan's replay finds it gone and tells the server.
  const size_t mark = received();
  scan();
  EXPECT_EQ(paths(Request::REMOVE_FILE, mark), std::vector<std::string>{"x"});
  text = fs::Default().ReadFile(flog, 1 << 20);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "[]");
}

// The files log must be on disk before the server records what it names: a
// save that failed stops the recording, and the scan is not complete.
TEST_F(ScanTest, NothingIsRecordedWhileTheFilesLogCannotBeSaved) {
  write("a", "a");
  write("b", "b");
  fs::FaultFileSystem files;
  start(&files);
  files.Inject((dir_ / "ana" / "repo-1.flog.tmp").string(), fs::Fault::kDiskFull);
  selectAll();
  scan();
  EXPECT_EQ(paths(Request::SEND_FILE), std::vector<std::string>{});
  EXPECT_EQ(fullScans(), 0u);

  files.Clear();
  scan();
  EXPECT_EQ(paths(Request::SEND_FILE), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fullScans(), 1u);
}

// Files the server refuses are never recorded there: their paths leave the
// files log, which stays small however many of them fail in a row.
TEST_F(ScanTest, RefusedFilesDoNotGrowTheFilesLog) {
  constexpr int kFiles = 60;
  for (int i = 0; i < kFiles; ++i) write(Numbered(i), "content");
  const std::string flog = (dir_ / "ana" / "repo-1.flog").string();
  std::atomic<size_t> most{0};
  server_.setHook([&](const Request& req, Response& r) {
    if (protocol::GetMsgType(req) != Request::SEND_FILE) return;
    r.set_responsetype(Response::SERVER_ERROR);
    if (auto text = fs::Default().ReadFile(flog, 1 << 20)) {
      if (auto decoded = DecodePaths(*text)) most = std::max(most.load(), decoded->size());
    }
  });
  start();
  selectAll();
  scan();
  server_.setHook({});
  auto sent = paths(Request::SEND_FILE);
  EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), size_t(kFiles)) << "every file was tried";
  EXPECT_GT(most.load(), 0u);
  EXPECT_LE(most.load(), size_t(kCheckpointChanges + 1)) << "one path and the next entries it notes";
  EXPECT_EQ(fullScans(), 0u);
}

// Changes that keep the modification time: a write in the same tick of a
// coarse file-system clock just after the file was read, and a tool that puts
// an old time back over content of another size.
TEST_F(ScanTest, ChangesThatKeepTheModificationTimeAreSentAgain) {
  write("tick", "before");
  write("restored", "short");
  write("steady", "steady");
  // "tick" was written within the file system's tick of the moment it is
  // read; the others long before.
  const auto toFile = [](TimePoint t) {
    return std::chrono::file_clock::from_sys(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  };
  const auto old = stdfs::last_write_time(dir_ / "data" / "restored");
  start();
  selectAll();
  // The scan reads it a second on (the tick that hands the step over).
  stdfs::last_write_time(dir_ / "data" / "tick", toFile(clock_.Now() + std::chrono::milliseconds(500)));
  scan();
  ASSERT_EQ(paths(Request::PRESEND_FILE), (std::vector<std::string>{"restored", "steady", "tick"}));
  EXPECT_TRUE(Child(*tree(), "tick")->Modification.IsZero()) << "a time that close to the read is not kept";
  EXPECT_EQ(Child(*tree(), "steady")->Size, 6);

  // Same time as recorded, other content: rewritten in the same tick, and
  // copied back with its old time.
  const auto tickTime = stdfs::last_write_time(dir_ / "data" / "tick");
  write("tick", "after!");
  stdfs::last_write_time(dir_ / "data" / "tick", tickTime);
  write("restored", "much longer now");
  stdfs::last_write_time(dir_ / "data" / "restored", old);
  // Time passes: this read is well clear of the time it finds.
  const size_t calls = clock_.SleepCalls();
  ASSERT_TRUE(clock_.WaitForSleepers(4));
  clock_.Advance(seconds(10));
  ASSERT_TRUE(clock_.WaitForSleepCalls(calls + 2));  // the keep-alive and the stepper
  const size_t mark = received();
  scan();
  EXPECT_EQ(paths(Request::PRESEND_FILE, mark), (std::vector<std::string>{"restored", "tick"}));

  // Then nothing more.
  const size_t again = received();
  scan();
  EXPECT_EQ(paths(Request::PRESEND_FILE, again), std::vector<std::string>{});
}

}  // namespace
}  // namespace ridover::singleclient
