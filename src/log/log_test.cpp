#include "log/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

namespace ridover::log {
namespace {

namespace fs = std::filesystem;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    dir_ = fs::temp_directory_path() / ("ridover-log-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Lines that would go to standard output land in a file we can read.
    sink_ = (dir_ / "stdout").string();
    sinkFd_ = ::open(sink_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    SetOutputForTest(sinkFd_);
  }
  void TearDown() override {
    ResetForTest();
    ::close(sinkFd_);
    fs::remove_all(dir_);
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
  std::string sink_;
  int sinkFd_ = -1;
};

TEST_F(LogTest, LineFormatLevelsAndCaller) {
  const int line = __LINE__ + 1;
  Technical("Starting %s;%d", "daemon", 7);
  Debug("d");
  Info("i");
  Warning("w");
  Errorf("e: %v", Error::New("cause"));
  const std::string out = Read(sink_);
  const std::regex first("^3;\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d;log/log_test\\.cpp;" + std::to_string(line) +
                         ";Starting daemon;7\n");
  EXPECT_TRUE(std::regex_search(out, first)) << out;
  std::vector<std::string> levels;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) levels.push_back(l.substr(0, l.find(';')));
  EXPECT_EQ(levels, (std::vector<std::string>{"3", "1", "5", "7", "9"}));
  EXPECT_NE(out.find(";e: cause\n"), std::string::npos);
}

TEST_F(LogTest, ModeBits) {
  EXPECT_EQ(GetLogMode(), 0x6Fu);
  EXPECT_TRUE(IsSet(3));
  EXPECT_TRUE(IsSet(64));
  EXPECT_FALSE(IsSet(16));
  EXPECT_FALSE(IsSet(16 | 1));
}

TEST_F(LogTest, OpenFileSwitchesOutputAndRefusesSecondCall) {
  Info("before");
  const fs::path file = dir_ / "ridover.log";
  ASSERT_FALSE(OpenFile(file.string()));
  Info("after");
  EXPECT_NE(Read(sink_).find(";before\n"), std::string::npos);
  EXPECT_EQ(Read(sink_).find(";after\n"), std::string::npos);
  EXPECT_NE(Read(file).find(";after\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(OpenFile(file.string()).Message(), "Log already initialized");
}

TEST_F(LogTest, OpenFailureReportedOnStandardOutputAndLoggingGoesOn) {
  Error err = OpenFile((dir_ / "missing" / "x.log").string());
  ASSERT_TRUE(err);
  Info("still here");
  const std::string out = Read(sink_);
  EXPECT_NE(out.find("Error opening: " + err.Message() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find(";still here\n"), std::string::npos);
  EXPECT_EQ(OpenFile((dir_ / "y.log").string()).Message(), "Log already initialized");
}

TEST_F(LogTest, FiveMebibyteDeletionRule) {
  struct Case {
    std::string name;
    int64_t size;
    bool kept;
  } cases[] = {
      {"exact.log", kMaxLogFileSize, true},
      {"over.log", kMaxLogFileSize + 1, false},
      {"over.txt", kMaxLogFileSize + 1, true},
      {"over.LOG", kMaxLogFileSize + 1, true},
  };
  for (const auto& c : cases) {
    ResetForTest();
    SetOutputForTest(sinkFd_);
    const fs::path p = dir_ / c.name;
    {
      std::ofstream f(p, std::ios::binary);
      f << std::string(static_cast<size_t>(c.size), 'x');
    }
    ASSERT_FALSE(OpenFile(p.string())) << c.name;
    Info("appended");
    const auto size = static_cast<int64_t>(fs::file_size(p));
    if (c.kept) {
      EXPECT_GT(size, c.size) << c.name;
    } else {
      EXPECT_LT(size, 1000) << c.name;
    }
  }
}

TEST_F(LogTest, ReopensEvery10240LinesAndEmptiesBigFile) {
  const fs::path p = dir_ / "ridover.log";
  ASSERT_FALSE(OpenFile(p.string()));
  // Grow the file past the limit behind the logger's back, as a long run would.
  {
    std::ofstream f(p, std::ios::binary | std::ios::app);
    f << std::string(static_cast<size_t>(kMaxLogFileSize), 'x');
  }
  for (int i = 0; i < kReopenEvery - 1; ++i) Debug("n");
  EXPECT_GT(static_cast<int64_t>(fs::file_size(p)), kMaxLogFileSize);
  Debug("10240th");  // written, then the file is reopened and emptied
  EXPECT_EQ(fs::file_size(p), 0u);
  Debug("first after reopen");
  EXPECT_NE(Read(p).find(";first after reopen\n"), std::string::npos);
  EXPECT_EQ(Read(p).find("10240th"), std::string::npos);
}

TEST_F(LogTest, CacheKeepsNewest1024Lines) {
  EXPECT_EQ(GetCache(), std::nullopt);
  SetCache(true);
  for (int i = 1; i <= 1025; ++i) Info("line %d", i);
  SetCache(true);  // a second setup keeps what is cached
  auto cache = GetCache();
  ASSERT_TRUE(cache);
  ASSERT_EQ(cache->size(), 1024u);
  EXPECT_TRUE(cache->front().ends_with(";line 2\n")) << cache->front();
  EXPECT_TRUE(cache->back().ends_with(";line 1025\n"));
  SetCache(false);
  EXPECT_EQ(GetCache(), std::nullopt);
}

TEST_F(LogTest, BundleTextAndBody) {
  EXPECT_EQ(BundleText("alice", "tok"), "NO LOGS");
  EXPECT_EQ(BundleBody("NO LOGS", "[AUTO]"), R"({"msg":"NO LOGS","label":"[AUTO]"})");
  SetCache(true);
  Info("one");
  Info("two");
  const auto cache = *GetCache();
  const std::string text = BundleText("alice", "tok");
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

TEST_F(LogTest, SendWithoutTransportIsAnErrorNotSuccess) {
  Error err = SendLogsLabel("alice", FakeConfig{}, "[AUTO]");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("not configured"), std::string::npos);
}

TEST_F(LogTest, SendPassesHostTokenAndBodyWithFreshTraces) {
  SetCache(true);
  std::string host, token, body;
  SetSupportSender([&](std::string_view h, std::string_view t, std::string_view b) {
    host = h;
    token = t;
    body = b;
    return Error();
  });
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

TEST_F(LogTest, RecoverSendsOneTicketAndClosesOutput) {
  int sent = 0;
  std::string body;
  SetSupportSender([&](std::string_view, std::string_view, std::string_view b) {
    ++sent;
    body = b;
    return Error::New("unreachable");
  });
  Recover(FakeConfig{});
  Recover(FakeConfig{});
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(nlohmann::json::parse(body)["label"], "[TICKET]");
  const auto before = Read(sink_).size();
  Info("after close");
  EXPECT_EQ(Read(sink_).size(), before);
}

TEST(RelativeSourceTest, CutsAtSourceRoot) {
  EXPECT_EQ(RelativeSource(RIDOVER_SOURCE_ROOT "src/deamons/vadadodi/main.cpp"), "deamons/vadadodi/main.cpp");
  EXPECT_EQ(RelativeSource(RIDOVER_SOURCE_ROOT "tools/refserver/main.cpp"), "tools/refserver/main.cpp");
  EXPECT_EQ(RelativeSource("/elsewhere/x.cpp"), "/elsewhere/x.cpp");
}

}  // namespace
}  // namespace ridover::log
