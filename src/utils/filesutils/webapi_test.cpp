/*
 * Tests the management web API client against one local HTTPS management service, started once for
 * the suite with a freshly generated CA that the process trusts through SSL_CERT_FILE. Each test
 * starts with no recorded calls, default route statuses and a reset logger, drives one call, and
 * checks the request the service recorded: method, path, body and headers. The version report runs
 * on its own thread with a manual clock, so its waits are counted and advanced without real
 * sleeping. CuttingPeer, a one-connection TLS peer that drops the link without close_notify,
 * checks how PostRequest treats complete and truncated answers.
 */
#include "utils/filesutils/webapi.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "log/bundle.hpp"
#include "log/log.hpp"
#include "protocol/stream.hpp"
#include "protocol/testing.hpp"
#include "utils/fs/fs.hpp"
#include "tools/mgmt/mgmt.hpp"
#include "tools/pki/pki.hpp"

namespace ridover::filesutils {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

// mkdtemp rewrites the trailing X characters of the local array in place, so the array must be
// writable; the result is copied into the returned path before the array goes out of scope.
fsys::path TempDir() {
  char tmpl[] = "/tmp/ridover-web-XXXXXX";
  return ::mkdtemp(tmpl);
}

// One management service with a CA the process trusts (through SSL_CERT_FILE,
// the standard way), shared by the tests of this file.
class WebApiTest : public ::testing::Test {
 protected:
  // The CA is exported before the service starts and before any client call, so every client in
  // the suite verifies against it. Port 0 lets the system pick a free port, which Port() reports.
  // A failing ASSERT here only leaves SetUpTestSuite.
  static void SetUpTestSuite() {
    dir_ = new fsys::path(TempDir());
    auto paths = pki::Generate(*dir_ / "pki");
    ASSERT_TRUE(paths) << paths.error().Message();
    ::setenv("SSL_CERT_FILE", paths->caCert().c_str(), 1);
    auto svc = mgmt::Service::Start({"127.0.0.1", 0, paths->serverCert(), paths->serverKey()});
    ASSERT_TRUE(svc) << svc.error().Message();
    service_ = svc->release();
  }
  // The service is deleted before its certificate directory is removed.
  static void TearDownTestSuite() {
    delete service_;
    fsys::remove_all(*dir_);
    delete dir_;
  }
  // Each route's status goes back to 0, so a status forced by one test does not carry over into
  // the next.
  void SetUp() override {
    service_->ClearCalls();
    for (const char* route : mgmt::kRoutes) service_->SetStatus(route, 0);
    log::ResetForTest();
  }
  void TearDown() override { log::ResetForTest(); }

  static conf::Config Config(std::string token, int host = 0) {
    conf::Config c;
    c.RestApiAddr = Format("127.0.0.1:%d", host ? host : service_->Port());
    c.RestApiPort = host ? host : service_->Port();
    c.AuthToken = std::move(token);
    return c;
  }
  // The version URL carries the port itself, so the address is the bare host.
  static conf::Config VersionConfig(std::string token, int port) {
    conf::Config c = Config(std::move(token), port);
    c.RestApiAddr = "127.0.0.1";
    return c;
  }
  // EXPECT rather than ASSERT, so that a value can still be returned; with no calls a default Call
  // comes back and the caller's checks fail instead of indexing an empty vector.
  static mgmt::Call OnlyCall() {
    auto calls = service_->Calls();
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? mgmt::Call{} : calls[0];
  }

  static fsys::path* dir_;
  static mgmt::Service* service_;
};
fsys::path* WebApiTest::dir_ = nullptr;
mgmt::Service* WebApiTest::service_ = nullptr;

// Runs the version report on a manual clock, advancing each wait as it comes.
Error RunVersionReport(const conf::Config& config, ManualClock& clock, size_t* sleeps) {
  // Starts as an error, so a report that never finishes cannot pass for success.
  Error result = Error::New("not finished");
  std::atomic<bool> done{false};
  std::jthread t([&] {
    result = ReportVersion(config, clock);
    done = true;
  });
  // Counts the waits already advanced; each entry of SleepLog is advanced exactly once, when its
  // sleeper is waiting and the log has grown past `handled`.
  size_t handled = 0;
  for (;;) {
    while (!done && !(clock.Sleepers() == 1 && clock.SleepLog().size() > handled)) clock.WaitForSleepers(1, 10ms);
    if (done) break;
    // Advancing by the latest requested wait releases just that sleeper. Five failed attempts log
    // 1, 2, 4, 8 and 16 s, so `handled` ends at 5; a first attempt that gets an answer leaves it
    // at 1.
    clock.Advance(clock.SleepLog().back());
    ++handled;
  }
  // The join orders the thread's write of `result` before it is read here.
  t.join();
  *sleeps = handled;
  return result;
}

// Each call is made with and without a token. The version and support calls always send the key
// header, empty when the token is, while the other two omit it; the version call sends no
// Content-Type but an "Application-Type" header instead.
TEST_F(WebApiTest, HeadersAndBodiesOfTheFourCalls) {
  struct Case {
    std::string token;
    std::string call;
    std::string path, contentType, body;
    const char* key;  // nullptr: header must be absent
  };
  const std::string version = VersionBody(fs::GetVersion());
  const std::string bundle = log::BundleBody("NO LOGS", "[MEMORY]");
  const std::string grey = R"({"repoid":"r1","greylist":null,"size":0,"created":"0001-01-01T00:00:00Z"})";
  const Case cases[] = {
      {"key-1", "last", "/api/last_backup", "application/json", R"({"repository":"r1"})", "key-1"},
      {"", "last", "/api/last_backup", "application/json", R"({"repository":"r1"})", nullptr},
      {"key-1", "grey", "/api/greylist", "application/json", grey, "key-1"},
      {"", "grey", "/api/greylist", "application/json", grey, nullptr},
      {"key-1", "version", "/api/version", "", version, "key-1"},
      {"", "version", "/api/version", "", version, ""},
      {"key-1", "support", "/api/support", "application/x-www-form-urlencoded", bundle, "key-1"},
      {"", "support", "/api/support", "application/x-www-form-urlencoded", bundle, ""},
  };
  // The fixture's SetUp runs once per test, so each case clears the recorded calls itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call + " token=[" + c.token + "]");
    service_->ClearCalls();
    const conf::Config config = Config(c.token);
    if (c.call == "last") {
      EXPECT_FALSE(MarkFullScan("r1", config));
    } else if (c.call == "grey") {
      EXPECT_FALSE(SendGreylist(grey, config));
    } else if (c.call == "version") {
      ManualClock clock;
      size_t sleeps = 0;
      EXPECT_FALSE(RunVersionReport(VersionConfig(c.token, service_->Port()), clock, &sleeps));
      // The first wait comes before the first attempt, and that attempt is answered, so exactly
      // one wait happens.
      EXPECT_EQ(sleeps, 1u);
    } else {
      EXPECT_FALSE(SendSupport(config.RestApiAddr, config.AuthToken, bundle));
    }
    const mgmt::Call call = OnlyCall();
    EXPECT_EQ(call.method, "POST");
    EXPECT_EQ(call.path, c.path);
    EXPECT_EQ(call.body, c.body);
    const std::string* ct = call.Header("Content-Type");
    // An empty expected Content-Type marks the version call.
    if (c.contentType.empty()) {
      EXPECT_EQ(ct, nullptr);
      ASSERT_NE(call.Header("Application-Type"), nullptr);
      EXPECT_EQ(*call.Header("Application-Type"), "application/json");
    } else {
      ASSERT_NE(ct, nullptr);
      EXPECT_EQ(*ct, c.contentType);
    }
    const std::string* key = call.Header("Fendro_key");
    if (c.key == nullptr) {
      EXPECT_EQ(key, nullptr);
    } else {
      ASSERT_NE(key, nullptr);
      EXPECT_EQ(*key, c.key);
    }
  }
  // Fixes the version body's exact text: the literal agent version, then the OS version and the
  // architecture separated by one space.
  EXPECT_EQ(version, "{\"version\":\"1.5.6\", \"OSVersion\":\"" + fs::GetVersion() + " " +
                         std::string(log::Architecture()) + "\"}");
}

// A port counts as present only after the host, so the colons inside brackets of an IPv6 literal
// do not stop the configured port from being appended.
TEST(VersionURL, AppendsThePortOnlyToABareHost) {
  struct Case {
    std::string addr;
    int port;
    std::string want;
  } cases[] = {
      {"mgmt.example", 8443, "https://mgmt.example:8443/api/version"},
      {"mgmt.example:9000", 8443, "https://mgmt.example:9000/api/version"},
      {"[::1]:9000", 8443, "https://[::1]:9000/api/version"},
      {"[::1]", 8443, "https://[::1]:8443/api/version"},
  };
  for (const auto& c : cases) {
    conf::Config config;
    config.RestApiAddr = c.addr;
    config.RestApiPort = c.port;
    EXPECT_EQ(VersionURL(config), c.want) << c.addr;
  }
}

// 204 is a success status in HTTP, yet only 200 counts; the support call keeps the same rule.
TEST_F(WebApiTest, LastBackupSucceedsOnlyOn200) {
  service_->SetStatus("/api/last_backup", 204);
  Error err = MarkFullScan("r1", Config("k"));
  EXPECT_EQ(err.Message(), "Server error code: 204");
  service_->SetStatus("/api/support", 500);
  EXPECT_EQ(SendSupport(Config("k").RestApiAddr, "k", "{}").Message(), "Server error code: 500");
}

// A quote in the repository id must be escaped, so the body still parses as an object with one
// member.
TEST_F(WebApiTest, LastBackupBodyKeepsItsShapeForHostileIds) {
  EXPECT_FALSE(MarkFullScan("r\"1", Config("k")));
  const auto body = nlohmann::json::parse(OnlyCall().body);
  EXPECT_EQ(body.size(), 1u);
  EXPECT_EQ(body["repository"], "r\"1");
}

// Any HTTP answer ends the report, even 500: one wait, one request, and no error returned.
TEST_F(WebApiTest, VersionReportAnsweredWithErrorStatusIsDone) {
  service_->SetStatus("/api/version", 500);
  ManualClock clock;
  size_t sleeps = 0;
  EXPECT_FALSE(RunVersionReport(VersionConfig("k", service_->Port()), clock, &sleeps));
  EXPECT_EQ(sleeps, 1u);
  EXPECT_EQ(service_->Calls().size(), 1u);
}

// The write end of the pipe is closed before reading, so the read loop reaches end of file once
// the logger has let go of it.
TEST_F(WebApiTest, VersionReportToRefusedPortMakesFiveAttempts) {
  ManualClock clock;
  size_t sleeps = 0;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  log::SetOutputForTest(fds[1]);
  Error err = RunVersionReport(VersionConfig("k", protocol::testing::UnusedLoopbackPort()), clock, &sleeps);
  log::ResetForTest();
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ASSERT_TRUE(err);
  EXPECT_EQ(clock.SleepLog(), (std::vector<Duration>{1s, 2s, 4s, 8s, 16s}));
  size_t failures = 0;
  // Counts each failure line; `++pos` steps past the match so the next search finds the next one.
  for (size_t pos = 0; (pos = out.find(";Error sending version: ", pos)) != std::string::npos; ++pos) ++failures;
  EXPECT_EQ(failures, 5u);
  EXPECT_NE(out.find(";Reporting version 1.5.6: " + err.Message() + "\n"), std::string::npos) << out;
  // Each failed request is told by method and address, never with its body.
  EXPECT_NE(out.find(";Version request: POST https://"), std::string::npos) << out;
  // The request body, which carries the OS version, must not appear in the log.
  EXPECT_EQ(out.find("OSVersion"), std::string::npos) << out;
}

// InstallSupportSender routes the logger's support bundles through SendSupport to the shared
// service; with no cached logs the body carries the "NO LOGS" message and the label.
TEST_F(WebApiTest, BundleWithCacheOffSendsNoLogs) {
  InstallSupportSender();
  EXPECT_FALSE(log::SendLogsLabel("alice", Config("k"), "[MEMORY]"));
  const auto body = nlohmann::json::parse(OnlyCall().body);
  EXPECT_EQ(body["msg"], "NO LOGS");
  EXPECT_EQ(body["label"], "[MEMORY]");
}

// The handshake fails before any request reaches the service, so none is recorded; a TLS failure
// is no HTTP answer, so the version report uses all five attempts.
TEST_F(WebApiTest, UntrustedCertificateFailsAllFourCalls) {
  // A service whose CA this process does not trust.
  auto other = pki::Generate(*dir_ / "other-pki");
  ASSERT_TRUE(other);
  auto svc = mgmt::Service::Start({"127.0.0.1", 0, other->serverCert(), other->serverKey()});
  ASSERT_TRUE(svc);
  const int port = (*svc)->Port();
  const conf::Config config = Config("k", port);
  EXPECT_TRUE(MarkFullScan("r1", config));
  EXPECT_TRUE(SendGreylist("{}", config));
  EXPECT_TRUE(SendSupport(config.RestApiAddr, "k", "{}"));
  ManualClock clock;
  size_t sleeps = 0;
  EXPECT_TRUE(RunVersionReport(VersionConfig("k", port), clock, &sleeps));
  EXPECT_EQ(sleeps, 5u);
  EXPECT_TRUE((*svc)->Calls().empty());
}

}  // namespace
}  // namespace ridover::filesutils

namespace ridover::filesutils {
namespace {

// A management peer that writes `answer` after reading the request and then
// drops the connection without close_notify, as some HTTPS servers do.
class CuttingPeer {
 public:
  // dirForCutting must be set before construction; the peer reuses the suite's trusted server
  // certificate, so the handshake succeeds. thread_ is the last member, so it is joined before the
  // listener and options it uses are destroyed.
  explicit CuttingPeer(std::string answer) : answer_(std::move(answer)) {
    pki::Paths paths{*dirForCutting / "pki"};
    auto cert = protocol::X509KeyPair(Slurp(paths.serverCert()), Slurp(paths.serverKey()));
    EXPECT_TRUE(cert.has_value());
    options_.certificate = *cert;
    auto l = protocol::Listener::Listen("127.0.0.1", "0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    thread_ = std::jthread([this] {
      auto tcp = listener_->Accept();
      if (!tcp) return;
      auto tls = protocol::TLSServer(std::move(*tcp), options_);
      if (!tls) return;
      char buf[4096];
      (void)(*tls)->Read(buf);  // the request, small enough for one record
      (void)(*tls)->Write(answer_);
      (void)(*tls)->Close();  // no close_notify
    });
  }
  // The listener was opened on port 0; this reports the port the system chose.
  std::string Addr() const { return "127.0.0.1:" + listener_->Port(); }
  static fsys::path* dirForCutting;

 private:
  static std::string Slurp(const fsys::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string answer_;
  protocol::TLSServerOptions options_;
  std::unique_ptr<protocol::Listener> listener_;
  std::jthread thread_;
};
fsys::path* CuttingPeer::dirForCutting = nullptr;

// A peer that drops the link without close_notify still yields success when the answer is
// complete: the body ends with the stream under "Connection: close", or Content-Length is fully
// met. A body short of its Content-Length is an error.
TEST_F(WebApiTest, PeerThatClosesWithoutCloseNotifyAfterACompleteAnswer) {
  CuttingPeer::dirForCutting = dir_;
  struct Case {
    const char* name;
    std::string answer;
    bool ok;
  } cases[] = {
      {"body runs to the end of the stream", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\ndone", true},
      {"body with its length", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone", true},
      {"body short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\ndone", false},
  };
  for (const auto& c : cases) {
    // A fresh peer for each case, since each one accepts only one connection.
    CuttingPeer peer(c.answer);
    auto res = PostRequest("https://" + peer.Addr() + "/api/last_backup", "", "{}");
    if (c.ok) {
      ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().Message();
      EXPECT_EQ(res->status, 200) << c.name;
      EXPECT_EQ(res->body, "done") << c.name;
    } else {
      EXPECT_FALSE(res.has_value()) << c.name;
    }
  }
}

}  // namespace
}  // namespace ridover::filesutils
