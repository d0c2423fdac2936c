/*
 * Checks support bundles: the text and JSON layout with and without a cache, that sending with no
 * transport reports an error, that the sender gets host, token and a body with fresh traces, and
 * that Recover sends one ticket and silences output. Each test starts from a reset logger writing
 * into console_.
 */
#include "log/bundle.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "log/log.hpp"

namespace ridover::log {
namespace {

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    // Console and output both append to console_, letting a test see whether anything is still
    // written.
    SetOutputForTest([this](std::string_view text) { console_ += text; });
  }
  void TearDown() override { ResetForTest(); }
  std::string console_;
};

TEST_F(BundleTest, BundleTextAndBody) {
  // With the cache off, the text is the fixed "NO LOGS" and carries neither login nor token.
  EXPECT_EQ(BundleText("alice", "tok"), "NO LOGS");
  EXPECT_EQ(BundleBody("NO LOGS", "[AUTO]"), R"({"msg":"NO LOGS","label":"[AUTO]"})");
  SetCache(true);
  Info("one");
  Info("two");
  const auto cache = *GetCache();
  const std::string text = BundleText("alice", "tok");
  // Each cached line already ends in a newline, and BundleText adds one more after it.
  EXPECT_EQ(text, "USERNAME: alice\nAUTHTOKEN: tok\nOS: (" + std::string(Architecture()) + ")\n" + cache[0] + "\n" +
                      cache[1] + "\n");
  const auto body = nlohmann::json::parse(BundleBody(text, "[TICKET]"));
  EXPECT_EQ(body["msg"], text);
  EXPECT_EQ(body["label"], "[TICKET]");
}

struct FakeConfig {
  std::string RestApiAddr = "mgmt.example:8443";
  std::string AuthToken = "key-1";
};

TEST_F(BundleTest, SendWithoutTransportIsAnErrorNotSuccess) {
  Error err = SendLogsLabel("alice", FakeConfig{}, "[AUTO]");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("not configured"), std::string::npos);
}

TEST_F(BundleTest, SendPassesHostTokenAndBodyWithFreshTraces) {
  SetCache(true);
  std::string host, token, body;
  SetSupportSender([&](std::string_view h, std::string_view t, std::string_view b) {
    host = h;
    token = t;
    body = b;
    return Error();
  });
  // A default Error is false, meaning the send succeeded.
  EXPECT_FALSE(SendLogsLabel("repo-1", FakeConfig{}, "[AUTO]"));
  EXPECT_EQ(host, "mgmt.example:8443");
  EXPECT_EQ(token, "key-1");
  const auto j = nlohmann::json::parse(body);
  const std::string msg = j["msg"];
  EXPECT_TRUE(msg.starts_with("USERNAME: repo-1\nAUTHTOKEN: key-1\n"));
  EXPECT_NE(msg.find("Obtained a stacktrace of size"), std::string::npos);
  EXPECT_NE(msg.find("Mem trace:\n"), std::string::npos);
  EXPECT_EQ(j["label"], "[AUTO]");
}

TEST_F(BundleTest, RecoverSendsOneTicketAndClosesOutput) {
  int sent = 0;
  std::string body;
  SetSupportSender([&](std::string_view, std::string_view, std::string_view b) {
    ++sent;
    body = b;
    // Even though the sender fails, the second Recover sends nothing, because the flag is set
    // before sending rather than on success.
    return Error::New("unreachable");
  });
  Recover(FakeConfig{});
  Recover(FakeConfig{});
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(nlohmann::json::parse(body)["label"], "[TICKET]");
  const auto before = console_.size();
  // Recover closed the output, so this line leaves console_ unchanged.
  Info("after close");
  EXPECT_EQ(console_.size(), before);
}

}  // namespace
}  // namespace ridover::log
