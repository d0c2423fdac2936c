// ridoverctl's commands run in-process: against a real control server on a
// free port, and, for the progress display, against a small scripted server.
#include "standalone/ridoverctl/ctl.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <httplib.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "deamons/singleclient/testing.hpp"
#include "deamons/vadadodi/control_server.hpp"
#include "deamons/vadadodi/control_server_testing.hpp"
#include "deamons/vadadodi/settings.hpp"
#include "deamons/vadadodi/settings_testing.hpp"

namespace ridover::ridoverctl {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

// One run of the client with captured output and a clock that moves only
// when the client sleeps.
struct Outcome {
  // The exit status Run returned; it stays -1 only if Run was never reached.
  int code = -1;
  // Everything the client wrote to its output stream during the run.
  std::string out;
  std::string err;
};

// Calls Run in-process with fresh string streams on each call, while the fake clock lives in the
// Runner itself, so successive runs on one Runner see time keep moving forward.
class Runner {
 public:
  // An empty input gives the client an empty standard input, which is what commands reading a
  // password from '-' consume.
  Outcome operator()(std::vector<std::string> args, const std::string& input = "") {
    std::ostringstream out, err;
    std::istringstream in(input);
    Context ctx;
    ctx.out = &out;
    ctx.err = &err;
    ctx.in = &in;
    ctx.addressFromEnvironment = addressFromEnvironment;
    ctx.workingDirectory = workingDirectory;
    // Sleeping only advances now_, so waits such as watch --interval or stop --wait finish at once
    // while the client still sees the time it asked for pass; stop --wait 2 reads a clock two
    // seconds later with no real delay.
    ctx.sleep = [this](std::chrono::milliseconds d) { now_ += d; };
    // The steady clock's epoch plus every sleep so far; nothing else moves it.
    ctx.now = [this] { return std::chrono::steady_clock::time_point(now_); };
    // Bounds each HTTP request the client makes to the test servers.
    ctx.requestTimeout = std::chrono::seconds(20);
    // Inserted before the command so it is parsed as the global option and never as a command
    // argument.
    if (!address.empty()) args.insert(args.begin(), {"--address", address});
    Outcome o;
    o.code = Run(args, ctx);
    o.out = out.str();
    o.err = err.str();
    return o;
  }
  // Empty means no --address option is added, leaving the address to addressFromEnvironment.
  std::string address;
  std::string addressFromEnvironment;
  // A made-up folder for relative paths; tests that touch the disk replace it.
  std::string workingDirectory = "/work/here";

 private:
  // The summed fake sleeps, shared by every run of this Runner.
  std::chrono::steady_clock::duration now_{};
};

// ---------------------------------------------------------------------------
// Without an agent

TEST(CtlUsage, MistakesAreUsageErrorsWithExitCode2) {
  // Each mistake paired with a fragment its error message must contain.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"--verbose", "status"}, "unknown option --verbose"},
      {{"status", "--colour"}, "unknown option --colour"},
      {{"status", "extra"}, "too many arguments for status"},
      {{"add", "/data"}, "add needs --name"},
      {{"add", "--name", "x"}, "add needs more arguments"},
      {{"add", "--name"}, "option --name needs a value"},
      {{"status", "--json=yes"}, "option --json takes no value"},
      {{"login", "--user", "u", "--server", "h"}, "login needs --port"},
      {{"login", "--user", "u", "--server", "h", "--port", "1", "--password", "p", "--password-file", "f"},
       "give --password or --password-file, not both"},
      {{"select", "r1"}, "select needs paths, or --none and no paths"},
      {{"select", "--none", "r1", "/x"}, "select needs paths, or --none and no paths"},
      {{"pause"}, "pause needs more arguments"},
      {{"watch", "--interval", "0"}, "--interval takes seconds"},
      {{"watch", "--timeout", "-3"}, "--timeout takes whole seconds"},
      {{"stop", "--wait", "soon"}, "--wait takes whole seconds"},
      {{"--address", "localhost", "status"}, "bad address 'localhost'"},
      {{"--address", "h:99999", "status"}, "bad address"},
      {{"--address"}, "option --address needs a value"},
  };
  Runner run;
  // Left empty so each case either passes --address itself or none; every case fails while
  // parsing, so no agent is contacted.
  run.address = "";
  // Each mistake must exit with kExitUsage, show its message on the error stream and print nothing
  // on the output stream.
  for (const auto& c : cases) {
    Outcome o = run(c.args);
    EXPECT_EQ(o.code, kExitUsage) << ::testing::PrintToString(c.args);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
  }
}

// Top-level help must list each command, and each command's help must print its usage line without
// contacting an agent.
TEST(CtlUsage, HelpOnEveryCommand) {
  Runner run;
  Outcome top = run({"--help"});
  EXPECT_EQ(top.code, kExitOK);
  for (const char* c : {"login", "key", "add", "select", "greylist", "pause", "resume", "status", "watch", "lastmods",
                        "logs", "files", "roots", "stop"}) {
    // The listing indents each command by two spaces and follows it with a space, so a name cannot
    // match inside a longer word.
    EXPECT_NE(top.out.find(std::string("  ") + c + " "), std::string::npos) << c;
    Outcome o = run({c, "--help"});
    EXPECT_EQ(o.code, kExitOK) << c;
    // rfind at position 0 checks that the usage line is a prefix of the output.
    EXPECT_EQ(o.out.rfind(std::string("Usage: ridoverctl [--address HOST:PORT] ") + c, 0), 0u) << o.out;
    // Help wins over missing arguments and never reaches the agent.
    EXPECT_EQ(o.err, "");
  }
}

// A refused connection exits with kExitFailure and names the address tried, for both a status
// query and stop.
TEST(CtlUsage, AnAgentThatCannotBeReachedIsAFailure) {
  // A port that was free a moment ago: bound, never listened on, closed.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 in the zeroed address lets the kernel choose a free loopback port at bind.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  // getsockname reads back the port the kernel chose.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  // The port arrives in network byte order.
  const int port = ntohs(a.sin_port);
  Runner run;
  // Runner::address stays empty, so no --address option is added and only this value names the
  // agent.
  run.addressFromEnvironment = "127.0.0.1:" + std::to_string(port);
  // The environment names the address; the option would override it.
  for (const char* command : {"status", "stop"}) {
    Outcome o = run({command});
    EXPECT_EQ(o.code, kExitFailure);
    EXPECT_NE(o.err.find("cannot reach the agent at 127.0.0.1:" + std::to_string(port)), std::string::npos) << o.err;
  }
}

// Accepts host:port and bracketed IPv6 with a port from 1 to 65535; an empty host or port, port 0
// or 65536, a non-digit port, unbracketed IPv6 such as ::1:80, or a missing colon after the
// bracket are all refused.
TEST(CtlAddress, Parse) {
  EXPECT_EQ(ParseAddress("127.0.0.1:56001")->port, 56001);
  EXPECT_EQ(ParseAddress("[::1]:80")->host, "::1");
  EXPECT_EQ(ParseAddress("localhost:1")->host, "localhost");
  for (const char* bad : {"", "x", ":80", "h:", "h:0", "h:65536", "h:8a", "::1:80", "[::1]80", "[::1]:"}) {
    EXPECT_FALSE(ParseAddress(bad).has_value()) << bad;
  }
}

// Paths are cleaned, merged into one tree under /data and encoded in the agent's JSON form, with
// next linking siblings and subtree the first child.
TEST(CtlSelection, TreesFromPaths) {
  struct Case {
    std::vector<std::string> paths;
    const char* json;
  } cases[] = {
      {{"/data"}, R"({"name":"/data","next":null,"subtree":null,"scanfolder":true})"},
      {{"/data/./"}, R"({"name":"/data","next":null,"subtree":null,"scanfolder":true})"},
      // Siblings in byte order: upper case before lower case, UTF-8 last.
      {{"/data/b", "/data/\xc3\xa9t\xc3\xa9", "/data/B", "/data/a/x/y"},
       R"({"name":"/data","next":null,"subtree":{"name":"B","next":{"name":"a","next":{"name":"b","next":{"name":"été","next":null,"subtree":null,"scanfolder":true},"subtree":null,"scanfolder":true},"subtree":{"name":"x","next":null,"subtree":{"name":"y","next":null,"subtree":null,"scanfolder":true},"scanfolder":false},"scanfolder":false},"subtree":null,"scanfolder":true},"scanfolder":false})"},
      // A path below one selected whole adds nothing, in either order.
      {{"/data/a/b", "/data/a"},
       R"({"name":"/data","next":null,"subtree":{"name":"a","next":null,"subtree":null,"scanfolder":true},"scanfolder":false})"},
      {{"/data/a", "/data/a/b", "/data//a/"},
       R"({"name":"/data","next":null,"subtree":{"name":"a","next":null,"subtree":null,"scanfolder":true},"scanfolder":false})"},
      {{"/data/x", "/data"}, R"({"name":"/data","next":null,"subtree":null,"scanfolder":true})"},
      {{}, R"({"name":"/data","next":null,"subtree":null,"scanfolder":false})"},
  };
  // No lister is passed, so nothing is added as deselected and each tree holds only the paths
  // given.
  for (const auto& c : cases) {
    auto sel = BuildSelection("/data", c.paths);
    ASSERT_TRUE(sel.has_value()) << sel.error().Message();
    EXPECT_EQ(greylist::Encode(**sel), c.json) << ::testing::PrintToString(c.paths);
    // What the agent accepts for this repository.
    EXPECT_TRUE(greylist::ParseSelection(c.json, "/data").has_value());
  }
  // The root keeps the agent's spelling; only the comparison is cleaned.
  auto root = BuildSelection("/", {"/etc/hosts"});
  // With '/' as the root, children start at the first element after the slash.
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ((*root)->Name, "/");
  EXPECT_EQ((*root)->SubTreesRoot->Name, "etc");
  EXPECT_EQ((*root)->SubTreesRoot->SubTreesRoot->Name, "hosts");
}

TEST(CtlSelection, TheOtherEntriesOfFoldersSelectedInPartAreDeselected) {
  // Listings by folder; a missing folder lists nothing.
  const std::map<std::string, std::vector<std::string>> disk = {
      {"/data", {"c", "a", "b", "e\xcc\x81t\xc3\xa9", "bad\xff", "back\\slash"}},
      {"/data/c", {"y", "x"}},
      {"/data/c/x", {"deep"}},
  };
  // Records each folder the lister is asked for, in call order.
  std::vector<std::string> listed;
  // A folder absent from the map lists as empty, as a missing folder would.
  const FolderLister list = [&](const std::string& folder) {
    listed.push_back(folder);
    auto it = disk.find(folder);
    return it == disk.end() ? std::vector<std::string>() : it->second;
  };
  // /data/c/x/deep lies below /data/c/x, which is selected whole, so it adds no node.
  auto sel = BuildSelection("/data", {"/data/a", "/data/c/x", "/data/c/x/deep"}, list);
  ASSERT_TRUE(sel.has_value()) << sel.error().Message();
  // Folders selected whole are not listed; names a selection cannot hold
  // (not UTF-8, a backslash) are left out; "été" is composed.
  EXPECT_EQ(listed, (std::vector<std::string>{"/data", "/data/c"}));
  // In /data, a is selected while b, c and the composed name are listed only to deselect them; in
  // /data/c, x is selected and y deselected; the two refused names do not appear.
  EXPECT_EQ(greylist::Encode(**sel),
            R"({"name":"/data","next":null,"subtree":{"name":"a","next":{"name":"b","next":{"name":"c","next":{"name":"été","next":null,"subtree":null,"scanfolder":false},"subtree":{"name":"x","next":{"name":"y","next":null,"subtree":null,"scanfolder":false},"subtree":null,"scanfolder":true},"scanfolder":false},"subtree":null,"scanfolder":false},"subtree":null,"scanfolder":true},"scanfolder":false})");
  // The tree with deselected entries must still be one the agent accepts.
  EXPECT_TRUE(greylist::ParseSelection(greylist::Encode(**sel), "/data").has_value());

  // A path named in decomposed form is sent composed, once.
  auto nfd = BuildSelection("/data", {"/data/e\xcc\x81t\xc3\xa9", "/data/\xc3\xa9t\xc3\xa9"}, list);
  // The listing adds a, which sorts first among /data's children.
  ASSERT_TRUE(nfd.has_value());
  EXPECT_EQ((*nfd)->SubTreesRoot->Name, "a");
  // Counts the selected children of /data: both spellings map to one composed child, so only one
  // is selected.
  int selected = 0;
  for (auto* n = (*nfd)->SubTreesRoot.get(); n; n = n->Next.get()) selected += n->ScanFolder;
  EXPECT_EQ(selected, 1);

  // The whole folder or nothing: no listing.
  listed.clear();
  ASSERT_TRUE(BuildSelection("/data", {"/data"}, list).has_value());
  ASSERT_TRUE(BuildSelection("/data", {}, list).has_value());
  EXPECT_TRUE(listed.empty());
}

// A Windows agent's repository, selected from a client on any system:
// backslashes separate too, and a drive root ends with its separator.
TEST(CtlSelection, WindowsRepositoryPaths) {
  // Both separators split elements, and siblings come out in byte order: a before docs.
  auto sel = BuildSelection("C:\\Data", {"C:\\Data\\docs\\x", "C:\\Data\\a"});
  ASSERT_TRUE(sel.has_value()) << sel.error().Message();
  EXPECT_EQ(greylist::Encode(**sel),
            R"({"name":"C:\\Data","next":null,"subtree":{"name":"a","next":{"name":"docs","next":null,"subtree":{"name":"x","next":null,"subtree":null,"scanfolder":true},"scanfolder":false},"subtree":null,"scanfolder":true},"scanfolder":false})");
  // Naming the repository folder itself selects the root whole.
  auto whole = BuildSelection("C:\\Data", {"C:\\Data"});
  ASSERT_TRUE(whole.has_value());
  EXPECT_TRUE((*whole)->ScanFolder);
  // The drive root already ends with its separator, so the element after it starts at the next
  // character.
  auto drive = BuildSelection("C:\\", {"C:\\Users"});
  ASSERT_TRUE(drive.has_value()) << drive.error().Message();
  EXPECT_EQ((*drive)->SubTreesRoot->Name, "Users");
  // 'C:\Database' starts with 'C:\Data', but the next character is not a separator, so it is
  // outside.
  EXPECT_FALSE(BuildSelection("C:\\Data", {"C:\\Database"}).has_value());
  EXPECT_FALSE(BuildSelection("C:\\Data", {"D:\\Data\\x"}).has_value());

  // Forward slashes become backslashes, doubled separators and '..' collapse and a trailing
  // separator is dropped.
  EXPECT_EQ(AbsolutePath("C:/Data//x/../y/", "/home/me"), "C:\\Data\\y");
  EXPECT_EQ(AbsolutePath("C:\\Data", "/home/me"), "C:\\Data");
  // A relative path joins a Windows working folder with a backslash and is cleaned the same way.
  EXPECT_EQ(AbsolutePath("docs\\..\\pics", "C:\\Users\\me"), "C:\\Users\\me\\pics");
}

// Paths that only share a prefix with the root, or that lie elsewhere, are refused with the root
// named in the message.
TEST(CtlSelection, PathsOutsideTheRepositoryOrUnnamableAreRefused) {
  // '/data/../etc' is cleaned to '/etc' before the comparison, so it counts as outside.
  for (const char* p : {"/datab", "/dat", "/other/data", "/data/../etc"}) {
    auto sel = BuildSelection("/data", {p});
    ASSERT_FALSE(sel.has_value()) << p;
    EXPECT_NE(sel.error().Message().find("is not inside the repository folder /data"), std::string::npos);
  }
  // A name the agent's selection cannot hold.
  EXPECT_FALSE(BuildSelection("/data", {"/data/a\\b"}).has_value());
  EXPECT_FALSE(BuildSelection("/data", {"/data/" + std::string(800, 'n')}).has_value());
  EXPECT_FALSE(BuildSelection("", {"/x"}).has_value());
}

TEST(CtlSelection, RelativePathsComeFromTheWorkingFolder) {
  // Relative paths join the working folder, then '..', doubled slashes and a trailing slash are
  // cleaned away.
  EXPECT_EQ(AbsolutePath("docs/../pics/", "/home/me"), "/home/me/pics");
  EXPECT_EQ(AbsolutePath("/abs//x", "/home/me"), "/abs/x");
  EXPECT_EQ(AbsolutePath(".", "/home/me"), "/home/me");
  // A space becomes %20 rather than '+'; '+', '%', '/' and non-ASCII bytes are percent-encoded,
  // while '~' stays as it is.
  EXPECT_EQ(QueryEscape("a b+c%/é~"), "a%20b%2Bc%25%2F%C3%A9~");
}

TEST(CtlStatus, LinesAndTable) {
  // Fields are id;name;path;state;network;speed, with the speed in bytes per second.
  auto plain = ParseStatusLine("r1;Docs;/data/docs;Working;Connected;2048");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].name, "Docs");
  EXPECT_EQ(plain[0].path, "/data/docs");
  EXPECT_EQ(plain[0].state, "Working");
  EXPECT_EQ(plain[0].network, "Connected");
  EXPECT_EQ(plain[0].speed, 2048u);
  // ";" in a name or a path: every split, absolute paths first.
  auto odd = ParseStatusLine("r2;a;b;/x;y;Idle;;0");
  ASSERT_EQ(odd.size(), 3u);
  EXPECT_EQ(odd[0].name, "a;b");
  EXPECT_EQ(odd[0].path, "/x;y");
  EXPECT_EQ(odd[1].path, "b;/x;y");
  // A drive path counts as absolute, and an empty network field is accepted.
  EXPECT_EQ(ParseStatusLine("r3;n;C:\\Data;Paused;;0")[0].path, "C:\\Data");
  // Five fields or a non-numeric speed give no reading at all.
  EXPECT_TRUE(ParseStatusLine("r1;Docs;/d;Idle;Connected").empty());
  EXPECT_TRUE(ParseStatusLine("r1;Docs;/d;Idle;Connected;fast").empty());

  // Upload lists pair with repos by index: r1 has one upload in progress, r2 an empty list.
  const json status = {{"user", "ana"},
                       {"service_status", ""},
                       {"repos", {"r1;Docs;/data/docs;Working;Connected;1572864", "r2;Pics;/data/pics;Paused;;0"}},
                       {"uploads", {{{{"path", "/data/docs/big.iso"}, {"uploaded", 1048576}, {"size", 4194304}}},
                                    json::array()}}};
  // 1572864 B/s shows as 1.5 MiB/s; 1048576 of 4194304 bytes is 25%; an empty network shows '-';
  // each column is padded to its widest entry plus two spaces.
  EXPECT_EQ(StatusTable(status),
            "User: ana\n"
            "ID  NAME  STATE    NETWORK    SPEED      PATH\n"
            "r1  Docs  Working  Connected  1.5 MiB/s  /data/docs\n"
            "  uploading /data/docs/big.iso  1.0 MiB of 4.0 MiB (25%)\n"
            "r2  Pics  Paused   -          0 B/s      /data/pics\n");
  // An empty user reads as nobody logged in, a non-empty service status is appended, and no repos
  // gives one line.
  EXPECT_EQ(StatusTable({{"user", ""}, {"service_status", "HOLD"}, {"repos", json::array()}, {"uploads", json::array()}}),
            "User: (nobody logged in)    Service status: HOLD\nNo repositories.\n");
  // Below 1024 the size stays in bytes; 1536 is 1.5 KiB.
  EXPECT_EQ(HumanBytes(1023), "1023 B");
  EXPECT_EQ(HumanBytes(1536), "1.5 KiB");
}

// ---------------------------------------------------------------------------
// Against the real control server

class CtlServerTest : public vadadodi::SettingsTest {
 protected:
  // Starts the real control server on a free loopback port, with hooks that record instead of
  // acting.
  void SetUp() override {
    SettingsTest::SetUp();
    vadadodi::ServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.companionPort = 1;  // nothing listens there
    // Each password the login hook receives ends up in passwords_, which the login test reads
    // back.
    o.login = vadadodi::RecordingLogin(mu_, passwords_);

    // Every new repository gets this fixed id, which the add test expects.
    o.newRepository = [](const std::string&, const std::string&, const conf::Config&) -> Result<std::string> {
      return std::string("0123456789abcdef0123456789abcdef");
    };
    // Records the requested exit code instead of ending the test process.
    o.exitProcess = [this](int code) { exitCode_ = code; };
    // Request log lines are discarded.
    o.requestLog = [](std::string_view) {};
    o.clientEnv.management = &management_;
    server_ = std::make_unique<vadadodi::CRestServer>(std::move(o));
    // Run blocks until Stop, so it gets its own thread; WaitListening makes Port() valid before
    // any command connects.
    runner_ = std::thread([this] { server_->Run(); });
    ASSERT_TRUE(server_->WaitListening());
    run_.address = "127.0.0.1:" + std::to_string(server_->Port());
    // Relative paths given to commands resolve inside the fixture's settings folder.
    run_.workingDirectory = dir_.string();
  }
  // Stop must come before join, since Run returns only once stopped; the server goes before the
  // settings fixture is torn down.
  void TearDown() override {
    server_->Stop();
    if (runner_.joinable()) runner_.join();
    server_.reset();
    SettingsTest::TearDown();
  }

  // mu_ is shared with the login hook to guard passwords_ while the server thread writes to it.
  std::mutex mu_;
  std::vector<std::string> passwords_;
  // Atomic because exitProcess runs on the server thread while the test reads it.
  std::atomic<int> exitCode_{-1};
  singleclient::testing::RecordingManagement management_;
  std::unique_ptr<vadadodi::CRestServer> server_;
  std::thread runner_;
  Runner run_;
};

TEST_F(CtlServerTest, LoginAddSelectPauseResumeAndStatus) {
  // Errors print the agent's text and exit 1.
  Outcome o = run_({"login", "--user", "ana", "--password", "wrong", "--server", "h", "--port", "7"});
  // A failed login exits with kExitFailure and prints the agent's message after the 'ridoverctl: '
  // prefix.
  EXPECT_EQ(o.code, kExitFailure);
  EXPECT_EQ(o.err, "ridoverctl: Could not login to remote server: Login error code 1\n");
  // Before any successful login, key fails while loading the config.
  o = run_({"key"});
  EXPECT_EQ(o.code, kExitFailure);
  EXPECT_EQ(o.err.rfind("ridoverctl: Could not load config: ", 0), 0u) << o.err;

  // '-' reads the password from standard input, and the trailing newline is not part of it.
  o = run_({"login", "--user", "ana", "--password-file", "-", "--server", "h", "--port", "7"}, "pw from stdin\n");
  ASSERT_EQ(o.code, kExitOK) << o.err;
  EXPECT_EQ(passwords_.back(), "pw from stdin");
  o = run_({"key"});
  EXPECT_EQ(o.out, "token-ana\n");
  EXPECT_EQ(json::parse(run_({"key", "--json"}).out), (json{{"key", "token-ana"}, {"user", "ana"}}));

  // Names and paths with characters that a second decoding would change.
  const stdfs::path folder = dir_ / "My 100% docs+more";
  stdfs::create_directories(folder / "b");
  stdfs::create_directories(folder / "a" / "deep");
  // The trailing slash and the relative form are resolved against the working folder before the
  // path is sent and stored.
  o = run_({"add", "--name", "Docs 50%+", "My 100% docs+more/"});
  ASSERT_EQ(o.code, kExitOK) << o.err;
  const std::string id = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(o.out, id + "\n");
  // The settings file keeps the name unchanged and the folder as a cleaned absolute path.
  const json stored = json::parse(read(settings()))["repositories"][id];
  EXPECT_EQ(stored["Name"], "Docs 50%+");
  EXPECT_EQ(stored["Path"], folder.string());
  auto client = server_->client(id);
  ASSERT_NE(client, nullptr);
  // A newly added repository starts paused.
  EXPECT_EQ(client->GetStatus(), "Paused");

  EXPECT_EQ(run_({"resume", id}).code, kExitOK);
  EXPECT_EQ(client->GetStatus(), "Idle");
  // One absolute and one relative path are resolved, then placed under the folder in byte order: a
  // before b.
  o = run_({"select", id, (folder / "b").string(), "My 100% docs+more/a/deep"});
  ASSERT_EQ(o.code, kExitOK) << o.err;
  auto sel = client->GetGreylist();
  ASSERT_NE(sel, nullptr);
  EXPECT_EQ(greylist::Encode(*sel),
            R"({"name":")" + folder.string() +
                R"(","next":null,"subtree":{"name":"a","next":{"name":"b","next":null,"subtree":null,"scanfolder":true},"subtree":{"name":"deep","next":null,"subtree":null,"scanfolder":true},"scanfolder":false},"scanfolder":false})");
  // greylist prints the agent's current selection encoded, followed by a newline.
  EXPECT_EQ(run_({"greylist", id}).out, greylist::Encode(*sel) + "\n");
  // A dry run prints what it would send and changes nothing.
  o = run_({"select", "--dry-run", id, folder.string()});
  EXPECT_EQ(o.out, R"({"name":")" + folder.string() + R"(","next":null,"subtree":null,"scanfolder":true})" "\n");
  EXPECT_EQ(greylist::Encode(*client->GetGreylist()), greylist::Encode(*sel));
  // Without --root the client looks up the folder in the agent's status and refuses locally, both
  // for a path outside it and for an unknown id.
  o = run_({"select", id, "/elsewhere"});
  EXPECT_EQ(o.code, kExitFailure);
  EXPECT_NE(o.err.find("/elsewhere is not inside the repository folder"), std::string::npos) << o.err;
  o = run_({"select", "nope", "/x"});
  EXPECT_EQ(o.code, kExitFailure);
  EXPECT_EQ(o.err, "ridoverctl: no repository nope in the agent's status\n");
  // With the folder given, the agent's own check answers.
  o = run_({"select", "--root", "/x", "nope", "/x"});
  EXPECT_EQ(o.err, "ridoverctl: Repository is not running\n");

  EXPECT_EQ(run_({"pause", id}).code, kExitOK);
  EXPECT_EQ(client->GetStatus(), "Paused");
  // A pause of an unknown id prints the agent's own error.
  o = run_({"pause", "nope"});
  EXPECT_EQ(o.code, kExitFailure);
  EXPECT_EQ(o.err, "ridoverctl: Could not pause repository: Client was not running\n");

  o = run_({"status"});
  ASSERT_EQ(o.code, kExitOK) << o.err;
  EXPECT_NE(o.out.find("User: ana\n"), std::string::npos) << o.out;
  // A row begins with the id, two spaces and the name, then the state.
  EXPECT_NE(o.out.find(id + "  Docs 50%+  Paused"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(folder.string()), std::string::npos) << o.out;
  json s = json::parse(run_({"status", "--json"}).out);
  EXPECT_EQ(s["user"], "ana");
  EXPECT_EQ(s["repos"].size(), 1u);

  // With one repository, commands that take an id may leave it out.
  o = run_({"lastmods"});
  EXPECT_EQ(o.code, kExitOK) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(json::parse(run_({"lastmods", "--json"}).out), (json{{"mods", json::array()}}));
  // An explicit id the agent does not know gets the agent's error.
  o = run_({"lastmods", "other"});
  EXPECT_EQ(o.err, "ridoverctl: Repository is not running\n");
}

TEST_F(CtlServerTest, FilesRootsLogsAndStop) {
  // An empty folder and a five-byte file, listed through the agent.
  stdfs::create_directories(dir_ / "tree" / "empty");
  write(dir_ / "tree" / "f.txt", "12345");
  Outcome o = run_({"files", "tree"});
  ASSERT_EQ(o.code, kExitOK) << o.err;
  EXPECT_EQ(o.out, "dir   empty                 empty\nfile  ok                 5  f.txt\n");
  // Naming a file where a folder is expected exits with kExitFailure.
  o = run_({"files", "tree/f.txt"});
  EXPECT_EQ(o.code, kExitFailure);
  EXPECT_NE(o.err.find("ridoverctl: "), std::string::npos);
  // A name the second decoding would spoil.
  stdfs::create_directories(dir_ / "50%+x");
  write(dir_ / "50%+x" / "in", "");
  EXPECT_EQ(run_({"files", "50%+x"}).out, "file  ok                 0  in\n");

  o = run_({"roots"});
  EXPECT_EQ(o.code, kExitOK) << o.err;

  run_({"status"});
  // Logged in this process, the line reaches the logs the agent serves.
  log::Technical("a line for ridoverctl");
  o = run_({"logs"});
  EXPECT_EQ(o.code, kExitOK);
  EXPECT_NE(o.out.find("a line for ridoverctl\n"), std::string::npos);

  // This server does not end the process: without waiting the request is
  // enough; waiting, the agent still answering is a failure.
  o = run_({"stop", "--wait", "0"});
  EXPECT_EQ(o.code, kExitOK) << o.err;
  EXPECT_EQ(o.out, "Agent stopping\n");
  EXPECT_EQ(exitCode_.load(), 0);
  // Waiting two fake seconds, the in-process server still answers, so stop fails and names the
  // wait.
  o = run_({"stop", "--wait", "2"});
  EXPECT_EQ(o.code, kExitFailure);
  EXPECT_EQ(o.err, "ridoverctl: the agent still answers after 2s\n");
}

// ---------------------------------------------------------------------------
// The progress display against a scripted agent

class ScriptedAgent {
 public:
  // One status snapshot: the repository state, its uploads in progress, the bytes left to upload
  // and the recent files.
  struct Frame {
    std::string state;
    json uploads = json::array();
    int64_t toUpload = 0;
    json mods = json::array();
  };

  explicit ScriptedAgent(std::vector<Frame> frames) : frames_(std::move(frames)) {
    // Each look at the status moves to the next frame; the last one stays.
    server_.Get("/status", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard g(mu_);
      // The first look stays on frame 0; every later look advances one frame until the last, so
      // each poll of the status sees the next step.
      if (looks_++ > 0 && at_ + 1 < frames_.size()) ++at_;
      const Frame& f = frames_[at_];
      res.set_content(json{{"user", "ana"},
                           {"service_status", ""},
                           {"repos", {"r1;Docs;/d;" + f.state + ";Connected;100"}},
                           {"uploads", {f.uploads}}}
                          .dump(),
                      "application/json");
    });
    // Reads the current frame without moving on; only /status advances.
    server_.Get("/repo/toupload", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mu_);
      res.set_content(json{{"toupload", frames_[at_].toUpload}}.dump(), "application/json");
    });
    // Only r1 is known; any other id gets a 404 with the agent's error text.
    server_.Get("/lastmods", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mu_);
      if (req.get_param_value("id") != "r1") {
        res.status = 404;
        res.set_content(R"({"error":"Repository is not running"})", "application/json");
        return;
      }
      res.set_content(json{{"mods", frames_[at_].mods}}.dump(), "application/json");
    });
    // Binding before the thread starts makes address() valid as soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop makes listen_after_bind return so the join can finish.
  ~ScriptedAgent() {
    server_.stop();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Frame> frames_;
  size_t at_ = 0;
  // Counts /status requests, so the first one can be told apart.
  int looks_ = 0;
};

// A recent-file entry; the date is a fixed string printed as it is.
json mod(const std::string& path, int64_t size) { return {{"path", path}, {"size", size}, {"date", "10:00 16 Dec 2026"}}; }

TEST(CtlWatch, FollowsAScanToItsEnd) {
  const json old = mod("/d/old", 7);
  ScriptedAgent agent({
      {"Idle", json::array(), 0, {old}},
      {"Working", {{{"path", "/d/a"}, {"uploaded", 512}, {"size", 2048}}}, 4096, {old}},
      {"Working", json::array(), 4096, {old, mod("/d/a", 2048)}},
      // The scan ends: idle again, one more file recorded meanwhile.
      {"Idle", json::array(), 0, {old, mod("/d/a", 2048), mod("/d/b", 1024)}},
  });
  Runner run;
  run.address = agent.address();
  // The files already listed at the first look are not counted as sent: /d/a (2048) and /d/b
  // (1024) make 2 files and 3.0 KiB, and 512 of 2048 bytes shows as 25%.
  Outcome o = run({"watch", "--interval", "0.5", "r1"});
  ASSERT_EQ(o.code, kExitOK) << o.err;
  EXPECT_EQ(o.out,
            "Idle | to upload 0 B | sent 0 files, 0 B | Connected 100 B/s\n"
            "Working | to upload 4.0 KiB | sent 0 files, 0 B | 1 in progress: /d/a 25% | Connected 100 B/s\n"
            "Working | to upload 4.0 KiB | sent 1 files, 2.0 KiB | Connected 100 B/s\n"
            "Idle | to upload 0 B | sent 2 files, 3.0 KiB | Connected 100 B/s\n"
            "Scan finished: sent 2 files, 3.0 KiB in 1s\n");
}

TEST(CtlWatch, AFullListOfNewFilesMakesTheCountAFloor) {
  json burst = json::array();
  for (int i = 0; i < 30; ++i) burst.push_back(mod("/d/f" + std::to_string(i), 10));
  // Thirty files between two looks: more may have gone by unseen.
  ScriptedAgent agent({{"Idle"}, {"Idle", json::array(), 0, burst}});
  Runner run;
  run.address = agent.address();
  Outcome o = run({"watch", "r1"});
  ASSERT_EQ(o.code, kExitOK) << o.err;
  EXPECT_EQ(o.out,
            "Idle | to upload 0 B | sent 0 files, 0 B | Connected 100 B/s\n"
            "Idle | to upload 0 B | sent 30+ files, over 300 B | Connected 100 B/s\n"
            "Scan finished: sent 30+ files, over 300 B in 1s\n");
}

TEST(CtlLastMods, OneLinePerFile) {
  // Each line shows the date as given, the size right-aligned and the path, spaces kept.
  ScriptedAgent agent({{"Idle", json::array(), 0, {mod("/d/a b.txt", 1536), mod("/d/c", 10)}}});
  Runner run;
  run.address = agent.address();
  Outcome o = run({"lastmods"});
  ASSERT_EQ(o.code, kExitOK) << o.err;
  EXPECT_EQ(o.out,
            "10:00 16 Dec 2026     1.5 KiB  /d/a b.txt\n"
            "10:00 16 Dec 2026        10 B  /d/c\n");
}

TEST(CtlWatch, EndsOnPauseOnTimeoutAndForAnUnknownRepository) {
  {
    // A Paused frame ends the watch as a failure.
    ScriptedAgent agent({{"Idle"}, {"Paused"}});
    Runner run;
    run.address = agent.address();
    Outcome o = run({"watch", "r1"});
    EXPECT_EQ(o.code, kExitFailure);
    EXPECT_EQ(o.err, "ridoverctl: the repository is paused\n");
  }
  {
    // Idle throughout: no scan to follow.
    ScriptedAgent agent({{"Idle"}});
    Runner run;
    run.address = agent.address();
    Outcome o = run({"watch", "--timeout", "5"});
    EXPECT_EQ(o.code, kExitFailure);
    EXPECT_EQ(o.err, "ridoverctl: no end of scan within 5s\n");
    EXPECT_EQ(o.out, "Idle | to upload 0 B | sent 0 files, 0 B | Connected 100 B/s\n");
  }
  {
    ScriptedAgent agent({{"Idle"}});
    Runner run;
    run.address = agent.address();
    // The error text comes from the scripted /lastmods answer for an id other than r1.
    Outcome o = run({"watch", "r9"});
    EXPECT_EQ(o.code, kExitFailure);
    EXPECT_EQ(o.err, "ridoverctl: Repository is not running\n");
  }
}

}  // namespace
}  // namespace ridover::ridoverctl
