#include "tools/mgmt/mgmt.hpp"

#include <httplib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "protocol/connection.hpp"
#include "tools/pki/pki.hpp"

namespace ridover::mgmt {
namespace {

namespace fs = std::filesystem;

class MgmtTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("ridover-mgmt-" + std::to_string(::getpid())));
    auto p = pki::Generate(*dir_);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    pki_ = new pki::Paths(*p);
    ::setenv("SSL_CERT_FILE", pki_->caCert().c_str(), 1);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete pki_;
    delete dir_;
  }
  void SetUp() override {
    auto s = Service::Start({.certFile = pki_->serverCert(), .keyFile = pki_->serverKey()});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    svc_ = std::move(*s);
  }

  // A client that trusts only the test CA and checks the server's name.
  std::unique_ptr<httplib::SSLClient> client(const std::string& host = "127.0.0.1") {
    auto c = std::make_unique<httplib::SSLClient>(host, svc_->Port());
    c->set_ca_cert_path(pki_->caCert().c_str());
    c->enable_server_certificate_verification(true);
    return c;
  }

  static fs::path* dir_;
  static pki::Paths* pki_;
  std::unique_ptr<Service> svc_;
};
fs::path* MgmtTest::dir_ = nullptr;
pki::Paths* MgmtTest::pki_ = nullptr;

TEST_F(MgmtTest, RecordsEachOfTheFourCalls) {
  struct Case {
    std::string path;
    std::string contentType;
    std::string body;
    std::string key;
  } cases[] = {
      {"/api/version", "", R"({"version":"1.5.6", "OSVersion":"Linux 6.1 x86_64"})", "tok"},
      {"/api/greylist", "application/json", R"({"repoid":"r1","greylist":null,"size":0})", "tok"},
      {"/api/last_backup", "application/json", R"({"repository":"r1"})", ""},
      {"/api/support", "application/x-www-form-urlencoded", R"({"msg":"NO LOGS","label":"[AUTO]"})", "k2"},
  };
  for (const auto& c : cases) {
    httplib::Headers h;
    if (!c.key.empty()) h.emplace("Fendro_key", c.key);
    std::string type = c.contentType;
    if (type.empty()) {
      // The version call names its type in a header of its own.
      h.emplace("Application-Type", "application/json");
      type = "text/plain";
    }
    auto res = client()->Post(c.path.c_str(), h, c.body, type.c_str());
    ASSERT_TRUE(res) << c.path << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << c.path;
  }
  auto calls = svc_->Calls();
  ASSERT_EQ(calls.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const Call& call = calls[i];
    EXPECT_EQ(call.method, "POST");
    EXPECT_EQ(call.path, cases[i].path);
    EXPECT_EQ(call.body, cases[i].body);
    EXPECT_EQ(call.status, 200);
    if (cases[i].key.empty()) {
      EXPECT_EQ(call.Header("Fendro_key"), nullptr) << call.path;
    } else {
      ASSERT_NE(call.Header("fendro_key"), nullptr) << call.path;
      EXPECT_EQ(*call.Header("Fendro_key"), cases[i].key);
    }
    EXPECT_EQ(call.Header("REMOTE_ADDR"), nullptr);
  }
  ASSERT_NE(calls[0].Header("Application-Type"), nullptr);
  EXPECT_EQ(*calls[0].Header("Application-Type"), "application/json");
  EXPECT_EQ(*calls[3].Header("Content-Type"), "application/x-www-form-urlencoded");

  auto j = ToJSON(calls[2]);
  EXPECT_EQ(j["path"], "/api/last_backup");
  EXPECT_EQ(j["body"], R"({"repository":"r1"})");
}

TEST_F(MgmtTest, AnswersTheStatusItIsToldPerPath) {
  svc_->SetStatus("/api/last_backup", 204);
  svc_->SetStatus("/api/support", 500);
  EXPECT_EQ(client()->Post("/api/last_backup", "{}", "application/json")->status, 204);
  EXPECT_EQ(client()->Post("/api/support", "{}", "application/json")->status, 500);
  EXPECT_EQ(client()->Post("/api/version", "{}", "application/json")->status, 200);
  EXPECT_EQ(client()->Post("/api/unknown", "{}", "application/json")->status, 404);
  svc_->SetStatus("/api/last_backup", 0);
  EXPECT_EQ(client()->Post("/api/last_backup", "{}", "application/json")->status, 200);
  auto calls = svc_->Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].status, 204);
  EXPECT_EQ(calls[3].status, 404);
  EXPECT_EQ(calls[3].path, "/api/unknown");
}

TEST_F(MgmtTest, ServesTheTestCertificateForLoopbackNames) {
  EXPECT_TRUE(client("localhost")->Get("/api/version"));
  // A client that does not trust the test CA refuses the server.
  httplib::SSLClient stranger("127.0.0.1", svc_->Port());
  stranger.set_ca_cert_path((fs::temp_directory_path() / "no-such-ca.pem").c_str());
  stranger.enable_server_certificate_verification(true);
  EXPECT_FALSE(stranger.Get("/api/version"));
}

// Sends `raw` over TLS and returns everything the service answers.
std::string rawExchange(int port, const std::string& raw) {
  auto s = protocol::TLSClientConnect("127.0.0.1", std::to_string(port), nullptr);
  EXPECT_TRUE(s.has_value());
  if (!s) return "";
  EXPECT_TRUE((*s)->Write(raw).has_value());
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = (*s)->Read(std::span<char>(buf, sizeof buf));
    if (!n) break;
    out.append(buf, *n);
  }
  return out;
}

TEST_F(MgmtTest, RecordsHeaderLinesAsSentEmptyValuesIncluded) {
  const std::string body = R"({"msg":"NO LOGS","label":"[AUTO]"})";
  const std::string raw = "POST /api/support?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nfendro_KEY:\r\n"
                          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string reply = rawExchange(svc_->Port(), raw);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  auto calls = svc_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/api/support");
  EXPECT_EQ(calls[0].target, "/api/support?x=1");
  EXPECT_EQ(calls[0].body, body);
  ASSERT_EQ(calls[0].headers.size(), 4u);
  EXPECT_EQ(calls[0].headers[1].first, "fendro_KEY");  // as written
  EXPECT_EQ(calls[0].headers[1].second, "");
  ASSERT_NE(calls[0].Header("Fendro_key"), nullptr);
}

TEST_F(MgmtTest, MalformedRequestsAreRefusedAndNotRecorded) {
  struct Case {
    std::string raw;
    std::string status;
  } cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 "},
      {"POST /api/version HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxRequestBytes + 1) + "\r\n\r\n",
       "HTTP/1.1 413 "},
  };
  for (const auto& c : cases) {
    std::string reply = rawExchange(svc_->Port(), c.raw);
    EXPECT_TRUE(reply.starts_with(c.status)) << c.status << " got " << reply;
  }
  // A request cut short by the client is not recorded either.
  {
    auto s = protocol::TLSClientConnect("127.0.0.1", std::to_string(svc_->Port()), nullptr);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE((*s)->Write("POST /api/version HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc").has_value());
    (*s)->Close();
  }
  svc_->Stop();  // waits for every connection
  auto calls = svc_->Calls();
  EXPECT_TRUE(calls.empty()) << ToJSON(calls.front()).dump();
}

}  // namespace
}  // namespace ridover::mgmt
