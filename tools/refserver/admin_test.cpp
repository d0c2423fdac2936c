// The operator's API in-process, and the whole program started as a process
// the way tests of the agent start it.
#include "tools/refserver/admin.hpp"

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protocol/connection.hpp"
#include "tools/refserver/test_util.hpp"
#include "utils/hash/murmur3/murmur3.hpp"

// Passed to posix_spawn so the spawned program inherits this process's environment.
extern char** environ;

namespace ridover::refserver {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::Slurp;

// Each test gets a fresh data folder, management service, server and admin API. The PKI is
// generated once per suite.
class AdminTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder name carries the process id so that concurrent test runs do not share a PKI
    // folder. The static pointers are freed in TearDownTestSuite.
    pkiDir_ = new fs::path(fs::temp_directory_path() / ("ridover-admin-pki-" + std::to_string(::getpid())));
    auto p = pki::Generate(*pkiDir_);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    pki_ = new pki::Paths(*p);
    ::setenv("SSL_CERT_FILE", pki_->caCert().c_str(), 1);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*pkiDir_);
    delete pki_;
    delete pkiDir_;
  }

  void SetUp() override {
    // The management service starts first because the Server needs its port.
    auto m = mgmt::Service::Start({.certFile = pki_->serverCert(), .keyFile = pki_->serverKey()});
    ASSERT_TRUE(m.has_value());
    mgmt_ = std::move(*m);
    // bcryptCost 4 keeps password hashing in account creation and login quick.
    auto s = Server::Start({.dataDir = dir_.path() / "data", .pki = *pki_, .mgmtPort = mgmt_->Port(), .bcryptCost = 4});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    auto token = LoadOrCreateAdminToken(dir_.path() / "data" / kAdminTokenFile);
    ASSERT_TRUE(token.has_value());
    token_ = *token;
    // Port 0 lets the system pick a free port, which Port() then reports to the client.
    auto a = AdminApi::Start(*server_, mgmt_.get(), "127.0.0.1", 0, token_);
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    admin_ = std::move(*a);
    http_ = std::make_unique<httplib::Client>("127.0.0.1", admin_->Port());
    // This client sends the token on every call; only RefusesCallersWithoutTheToken uses another
    // client.
    http_->set_bearer_token_auth(token_.c_str());
  }

  // Any method other than GET, PUT or DELETE is sent as POST. The body is parsed with exceptions
  // off, so a transport failure yields null and unparsable text yields a discarded value, without
  // throwing.
  json call(const std::string& method, const std::string& path, const std::string& body, int wantStatus) {
    httplib::Result res = method == "GET"    ? http_->Get(path.c_str())
                          : method == "PUT"  ? http_->Put(path.c_str(), body, "application/json")
                          : method == "DELETE" ? http_->Delete(path.c_str())
                                               : http_->Post(path.c_str(), body, "application/json");
    EXPECT_TRUE(res) << method << " " << path;
    if (!res) return json();
    EXPECT_EQ(res->status, wantStatus) << method << " " << path << ": " << res->body;
    return json::parse(res->body, nullptr, false);
  }

  testing::TempDir dir_;
  std::unique_ptr<mgmt::Service> mgmt_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<AdminApi> admin_;
  std::unique_ptr<httplib::Client> http_;
  std::string token_;
  static fs::path* pkiDir_;
  static pki::Paths* pki_;
};
fs::path* AdminTest::pkiDir_ = nullptr;
pki::Paths* AdminTest::pki_ = nullptr;

TEST_F(AdminTest, RefusesCallersWithoutTheToken) {
  httplib::Client anon("127.0.0.1", admin_->Port());
  // A call with no Authorization header, then one whose token has an extra character, must both
  // get 401. Only the exact token gets 200.
  EXPECT_EQ(anon.Get("/admin/accounts")->status, 401);
  anon.set_bearer_token_auth((token_ + "x").c_str());
  EXPECT_EQ(anon.Get("/admin/accounts")->status, 401);
  anon.set_bearer_token_auth(token_.c_str());
  EXPECT_EQ(anon.Get("/admin/accounts")->status, 200);
  // The token file is the owner's alone.
  EXPECT_EQ(fs::status(dir_.path() / "data" / kAdminTokenFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AdminTest, ManagesAccountsAndTheirOrders) {
  call("POST", "/admin/accounts", R"({"login":"alice","password":"pw","maxBps":5000})", 201);
  // The same login again maps errAlreadyExists to 409. A missing password is caught before the
  // store, and an unparsable config is refused by CreateAccount.
  call("POST", "/admin/accounts", R"({"login":"alice","password":"pw"})", 409);
  call("POST", "/admin/accounts", R"({"login":"bob"})", 400);
  call("POST", "/admin/accounts", R"({"login":"carol","password":"pw","config":"{not json"})", 400);

  json accounts = call("GET", "/admin/accounts", "", 200);
  // Exactly one account exists, because the three later posts were all refused.
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["login"], "alice");
  EXPECT_EQ(accounts[0]["maxBps"], 5000);
  // Without a config in the request, the stored one names the server's own backup and management
  // ports.
  json config = json::parse(accounts[0]["config"].get<std::string>());
  EXPECT_EQ(config["server_port"], server_->Port());
  EXPECT_EQ(config["rest_api_port"], mgmt_->Port());

  const std::string next = R"({"server":"127.0.0.1","scan_interval":30})";
  json set = call("PUT", "/admin/accounts/alice/config", next, 200);
  EXPECT_EQ(set["configHash"], Md5Hex(next));
  call("PUT", "/admin/accounts/alice/config", "[1,2]", 400);
  call("PUT", "/admin/accounts/nobody/config", next, 404);
  // The config is stored byte for byte as sent, so the hash in the reply matches the stored text.
  EXPECT_EQ(server_->store().FindAccount("alice")->config, next);

  call("PUT", "/admin/accounts/alice/throttle", R"({"maxBps":123})", 200);
  call("PUT", "/admin/accounts/alice/throttle", R"({"maxBps":-1})", 400);
  // The refused -1 left the earlier 123 in place.
  EXPECT_EQ(server_->store().FindAccount("alice")->maxBps, 123u);

  call("POST", "/admin/accounts/alice/rescan", "", 200);
  call("POST", "/admin/accounts/alice/logs", R"({"type":"SEND_AND_ATICKET"})", 200);
  call("POST", "/admin/accounts/alice/logs", R"({"type":"NONE"})", 400);
  call("POST", "/admin/accounts/nobody/rescan", "", 404);
  // Both orders are read back from the store, which shows the routes record them for the account's
  // next check-in.
  auto orders = server_->store().TakeOrders(server_->store().FindAccount("alice")->id);
  EXPECT_TRUE(orders->fullRescan);
  EXPECT_EQ(orders->sendLogs, 3);

  // No tunnel yet: the operator is told so.
  json err = call("POST", "/admin/accounts/alice/tunnel/keepalive", "", 502);
  // The account has no tunnel, so the keepalive fails with 502 and the server's message.
  EXPECT_NE(err["error"].get<std::string>().find("no tunnel"), std::string::npos);
}

TEST_F(AdminTest, ListsAndRestoresRepositories) {
  // The repository, its one block and its one version are written straight into the store. This
  // lets the admin routes be checked without an agent.
  ASSERT_TRUE(server_->CreateAccount("alice", "pw", std::nullopt).has_value());
  auto id = server_->store().FindAccount("alice")->id;
  ASSERT_FALSE(server_->store().CreateRepository("r1", id, "docs"));
  const std::string content = "restore me";
  const std::string key = murmur3::BlockKey(content);
  // blocks() hands out a const reference, so the cast is needed to store the block.
  ASSERT_FALSE(const_cast<BlockStore&>(server_->blocks())
                   .Put(key, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size())));
  auto h = murmur3::New128();
  h->Write(content);
  // The version's hash is the 128-bit murmur3 of the content, and its block list holds the single
  // key written above.
  ASSERT_TRUE(server_->store().AddVersion("r1", "a/b.txt", EntryKind::kFile, content.size(), h->SumStr(), {key}));

  json repos = call("GET", "/admin/repositories", "", 200);
  ASSERT_EQ(repos.size(), 1u);
  EXPECT_EQ(repos[0]["id"], "r1");
  EXPECT_EQ(repos[0]["login"], "alice");
  json files = call("GET", "/admin/repositories/r1/files", "", 200);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["path"], "a/b.txt");
  EXPECT_EQ(files[0]["blocks"][0], key);
  // The slash in the query is percent-encoded, and the route receives it decoded as a/b.txt.
  EXPECT_EQ(call("GET", "/admin/repositories/r1/versions?path=a%2Fb.txt", "", 200).size(), 1u);
  EXPECT_EQ(call("GET", "/admin/repositories/r1/versions?path=other", "", 200).size(), 0u);

  fs::path out = dir_.path() / "out";
  json report = call("POST", "/admin/repositories/r1/restore", json({{"target", out.string()}}).dump(), 200);
  EXPECT_EQ(report["files"], 1);
  EXPECT_EQ(Slurp(out / "a" / "b.txt"), content);
  // A body without "target" is refused before any restore starts.
  call("POST", "/admin/repositories/r1/restore", "{}", 400);
}

TEST_F(AdminTest, PlantsFaultsAndReadsManagementCalls) {
  // The returned plan shows the response by name, which is how the test reads it back.
  json plan = call("PUT", "/admin/faults",
                   R"({"override":[{"request":"KEEP_ALIVE","response":8,"times":2}],"stall":[{"ms":100,"times":1}]})",
                   200);
  ASSERT_EQ(plan["override"].size(), 1u);
  EXPECT_EQ(plan["override"][0]["response"], "SERVER_ERROR");
  EXPECT_EQ(plan["stall"][0]["ms"], 100);
  // An unknown request name makes Apply fail, and the route answers 400.
  call("PUT", "/admin/faults", R"({"override":[{"request":"BOGUS","response":0}]})", 400);
  json cleared = call("DELETE", "/admin/faults", "", 200);
  EXPECT_TRUE(cleared["override"].empty());

  // From now on the management service answers /api/support with 503.
  call("PUT", "/admin/mgmt/status", R"({"path":"/api/support","status":503})", 200);
  // This client plays the agent's role over TLS, trusting only the generated CA.
  httplib::SSLClient agent("127.0.0.1", mgmt_->Port());
  agent.set_ca_cert_path(pki_->caCert().c_str());
  agent.enable_server_certificate_verification(true);
  auto res = agent.Post("/api/support", {{"Fendro_key", "k"}}, R"({"msg":"NO LOGS","label":"[AUTO]"})",
                        "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  json calls = call("GET", "/admin/mgmt/calls", "", 200);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["path"], "/api/support");
  // The recorded call keeps the status that was planted and the body exactly as sent.
  EXPECT_EQ(calls[0]["status"], 503);
  EXPECT_EQ(calls[0]["body"], R"({"msg":"NO LOGS","label":"[AUTO]"})");
  call("DELETE", "/admin/mgmt/calls", "", 200);
  EXPECT_TRUE(call("GET", "/admin/mgmt/calls", "", 200).empty());
}

// Starts the program the way an agent's test would, with every port chosen
// by the system, and checks that what it prints is usable.
TEST(PeersProcessTest, RunPrintsUsableAddressesAndStopsOnSignal) {
  const char* build = std::getenv("RIDOVER_BUILD_DIR");
  // The path to the built program comes from the environment, so the test is skipped when it runs
  // outside ctest.
  if (build == nullptr) GTEST_SKIP() << "RIDOVER_BUILD_DIR is set by ctest";
  const std::string exe = std::string(build) + "/tools/refserver/ridover-refserver";
  ASSERT_TRUE(fs::exists(exe)) << exe;
  testing::TempDir dir;
  const std::string data = (dir.path() / "data").string();

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, stdout is the pipe's write end and the read end is closed. The parent closes its
  // write end afterwards, so reading ends at EOF if the child exits before printing "ready".
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {exe, "run", "--data", data};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // Whatever fails below, the program does not outlive the test.
  struct Reaper {
    pid_t pid;
    // SIGKILL followed by waitpid ends and reaps the child when an ASSERT leaves the test early.
    // Setting pid to 0 after the normal exit disarms it.
    ~Reaper() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};

  std::map<std::string, std::string> printed;
  FILE* f = ::fdopen(out[0], "r");
  char line[1024];
  // Lines of the form key=value are collected until the line "ready". Lines without '=' are
  // skipped.
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    if (l == "ready") break;
    auto eq = l.find('=');
    if (eq != std::string::npos) printed[l.substr(0, eq)] = l.substr(eq + 1);
  }
  ASSERT_TRUE(printed.contains("admin")) << "the program printed no addresses";
  EXPECT_TRUE(printed["backup"].starts_with("127.0.0.1:"));
  EXPECT_TRUE(printed["management"].starts_with("https://127.0.0.1:"));
  EXPECT_TRUE(fs::exists(printed["ca"]));
  EXPECT_TRUE(fs::exists(printed["bootstrap_key"]));

  // The admin API answers with the token from the file it names.
  const std::string token = Slurp(printed["admin_token_file"]).substr(0, 64);
  // The token is taken as the first 64 characters of the named file. The client then sends it as a
  // bearer header.
  httplib::Client admin(printed["admin"]);
  admin.set_bearer_token_auth(token.c_str());
  auto status = admin.Get("/admin/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(json::parse(status->body)["backup"], printed["backup"]);
  ASSERT_EQ(admin.Post("/admin/accounts", R"({"login":"alice","password":"pw"})", "application/json")->status, 201);

  // And the backup server takes the bootstrap pair.
  ::setenv("SSL_CERT_FILE", printed["ca"].c_str(), 1);
  auto cert = protocol::X509KeyPair(Slurp(printed["bootstrap_cert"]), Slurp(printed["bootstrap_key"]));
  ASSERT_TRUE(cert.has_value());
  // The backup port is whatever follows the last ':' in the printed address.
  const std::string port = printed["backup"].substr(printed["backup"].rfind(':') + 1);
  auto conn = protocol::TimedEstablishConnection("127.0.0.1", port, &*cert, "");
  ASSERT_TRUE(conn.has_value());
  protocol::Request login;
  login.set_msgtype(protocol::Request::LOGIN);
  login.mutable_logininformation()->set_login("alice");
  login.mutable_logininformation()->set_password("pw");
  auto reply = (*conn)->SendRequest(login);
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(reply->responsetype(), protocol::Response::OK);
  (*conn)->Close();

  ::kill(pid, SIGTERM);
  int wstatus = 0;
  // SIGTERM must make the program exit normally with status 0. A kill or a crash would fail the
  // final check.
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  reaper.pid = 0;
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
  std::fclose(f);
}

}  // namespace
}  // namespace ridover::refserver
