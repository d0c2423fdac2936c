/*
 * Tests the installation settings loader and the watchdog's user-name reader against real files in
 * a fresh temporary folder. Reset returns the shared agent context to its defaults before and
 * after each test, and before each table case, so values one case applies never leak into the
 * next. Read failures come both from real named pipes and from a file system with injected faults.
 */
#include "standalone/filesd/operation/agent_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "conf/agent_context.hpp"
#include "utils/fs/fault_fs.hpp"
#include "utils/filesutils/bootstrap.hpp"
#include "utils/filesutils/webapi.hpp"

namespace ridover::operation {
namespace {

namespace fs = std::filesystem;

class AgentSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ridover-set-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    Reset();
  }
  void TearDown() override {
    Reset();
    fs::remove_all(dir_);
  }
  static void Reset() {
    conf::ResetAgentForTest();
  }
  std::string Write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  fs::path dir_;
};

TEST_F(AgentSettingsTest, AppliesWholeFileOrNothing) {
  // The defaults of group and unidentified match the context after Reset, so rows that touch
  // neither give only cert and host. A refused row expects every value at its default.
  struct Case {
    std::string text;  // empty: no file at all
    bool ok;
    std::string cert, host;
    std::string group = "ridover";
    std::string unidentified = "";
  } cases[] = {
      {"", true, "bootstrap-cert.pem", "127.0.0.1:56443"},
      {R"({"bootstrapCertFile":"/etc/ridover/c.pem","managementHost":"mgmt.example:8443","other":1})", true,
       "/etc/ridover/c.pem", "mgmt.example:8443"},
      {R"({"controlGroup":"backup-operators"})", true, "bootstrap-cert.pem", "127.0.0.1:56443", "backup-operators"},
      {R"({"controlGroup":""})", true, "bootstrap-cert.pem", "127.0.0.1:56443", ""},
      {R"({"controlUnidentified":"admit"})", true, "bootstrap-cert.pem", "127.0.0.1:56443", "ridover", "admit"},
      {R"({"controlUnidentified":true,"controlGroup":"g"})", false, "bootstrap-cert.pem", "127.0.0.1:56443"},
      {R"({"controlGroup":["wheel"],"managementHost":"m:1"})", false, "bootstrap-cert.pem", "127.0.0.1:56443"},
      {R"({"bootstrapCertFile":"c.pem","managementHost":443})", false, "bootstrap-cert.pem", "127.0.0.1:56443"},
      {R"(["managementHost"])", false, "bootstrap-cert.pem", "127.0.0.1:56443"},
      {"{not json", false, "bootstrap-cert.pem", "127.0.0.1:56443"},
  };
  for (const auto& c : cases) {
    Reset();
    // An empty text names a file that is never written, which checks that a missing file is not an
    // error.
    const std::string path = c.text.empty() ? (dir_ / "absent.json").string() : Write("s.json", c.text);
    // The returned Error tests false on success, so its negation is compared with ok.
    EXPECT_EQ(!LoadAgentSettings(path), c.ok) << c.text;
    EXPECT_EQ(conf::Agent().bootstrapCertFile.Get(), c.cert) << c.text;
    EXPECT_EQ(conf::Agent().managementHost.Get(), c.host) << c.text;
    EXPECT_EQ(conf::Agent().controlGroup.Get(), c.group) << c.text;
    EXPECT_EQ(conf::Agent().controlUnidentified.Get(), c.unidentified) << c.text;
  }
}

TEST_F(AgentSettingsTest, WatchdogUserName) {
  conf::Agent().baseConfigPath.Set(dir_.string());
  // There is no Files.conf yet, so the read fails and the reader reports an empty name rather than
  // an error.
  auto none = ReadSettingsUserName();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  Write("Files.conf", R"({"username":"alice","repositories":{}})");
  auto alice = ReadSettingsUserName();
  ASSERT_TRUE(alice);
  EXPECT_EQ(*alice, "alice");
  // Malformed contents fail to decode, so unlike a missing file this is an error.
  Write("Files.conf", "{garbage");
  EXPECT_FALSE(ReadSettingsUserName());
}

// A named pipe without a writer would stall a blocking open for ever: the
// process start and the watchdog must go on.
TEST_F(AgentSettingsTest, NamedPipesAreNotWaitedOn) {
  ASSERT_EQ(::mkfifo((dir_ / "s.json").c_str(), 0600), 0);
  const Error err = LoadAgentSettings((dir_ / "s.json").string());
  EXPECT_TRUE(Is(err, ridover::fs::ErrNotRegular)) << err.Message();
  // The cert setting still holds its default, so nothing from the pipe was applied.
  EXPECT_EQ(conf::Agent().bootstrapCertFile.Get(), "bootstrap-cert.pem");

  conf::Agent().baseConfigPath.Set(dir_.string());
  ASSERT_EQ(::mkfifo((dir_ / "Files.conf").c_str(), 0600), 0);
  // The reader turns an unreadable pipe into an empty name and returns instead of blocking.
  EXPECT_EQ(ReadSettingsUserName(), std::string());
}

TEST_F(AgentSettingsTest, ReadFailuresOtherThanAMissingFileAreErrors) {
  ridover::fs::FaultFileSystem faults;
  const std::string path = Write("s.json", R"({"managementHost":"elsewhere:1"})");
  faults.Inject(path, ridover::fs::Fault::kPermission);
  // A permission failure comes back as the EACCES error and is not treated like a missing file.
  EXPECT_TRUE(Is(LoadAgentSettings(path, faults), ridover::fs::Errno(EACCES)));
  faults.Inject(path, ridover::fs::Fault::kShortRead);
  // A short read leaves truncated JSON that fails to parse, so managementHost keeps its default.
  EXPECT_TRUE(LoadAgentSettings(path, faults));  // half a JSON object
  EXPECT_EQ(conf::Agent().managementHost.Get(), "127.0.0.1:56443");
  faults.Clear();
  // With the faults cleared the same file applies, so the earlier refusals came only from the
  // injected failures.
  EXPECT_FALSE(LoadAgentSettings(path, faults));
  EXPECT_EQ(conf::Agent().managementHost.Get(), "elsewhere:1");
}

}  // namespace
}  // namespace ridover::operation
