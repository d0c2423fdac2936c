#include "deamons/vadadodi/settings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fatal.hpp"
#include "conf/config.hpp"
#include "conf/process_values.hpp"
#include "log/log.hpp"

namespace ridover::vadadodi {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::ResetForTest();
    conf::ResetProcessValuesForTest();
    dir_ = fs::temp_directory_path() / ("ridover-settings-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    sink_ = (dir_ / "log").string();
    sinkFd_ = ::open(sink_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    log::SetOutputForTest(sinkFd_);
    base_ = (dir_ / ".Fendro").string();
    fs::create_directory(base_);
    conf::baseConfigPath.Set(base_);
  }
  void TearDown() override {
    log::ResetForTest();
    ::close(sinkFd_);
    conf::ResetProcessValuesForTest();
    fs::remove_all(dir_);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  std::string logText() const { return read(sink_); }
  fs::path settings() const { return fs::path(base_) / "Files.conf"; }

  fs::path dir_;
  std::string sink_;
  int sinkFd_ = -1;
  std::string base_;
};

TEST_F(SettingsTest, SetUserAndAddRepoWriteTheExactFileAndLoadBack) {
  FilesConfig fc;
  ASSERT_FALSE(fc.setUser("alice", "10.0.0.1", "4443"));
  fc.addRepo("r2", "Docs", "C:\\Users\\alice\\Docs", "Paused");
  fc.addRepo("r1", "Pics \"2024\"", "C:\\Pics", "Idle");

  const std::string want =
      R"({"username":"alice","user":{"serverIp":"10.0.0.1","serverPort":"4443"},"repositories":{)"
      R"("r1":{"Id":"r1","Name":"Pics \"2024\"","Path":"C:\\Pics","Status":"Idle"},)"
      R"("r2":{"Id":"r2","Name":"Docs","Path":"C:\\Users\\alice\\Docs","Status":"Paused"}},"first":false})";
  EXPECT_EQ(read(settings()), want);
  EXPECT_EQ(mode(settings()), 0600u);
  EXPECT_EQ(conf::configPath.Get(), base_ + "/alice");
  EXPECT_TRUE(fs::is_directory(base_ + "/alice"));
  EXPECT_EQ(mode(base_ + "/alice"), 0700u);

  conf::configPath.Set("");
  auto loaded = loadFilesConfig();
  EXPECT_EQ(loaded->Username, "alice");
  EXPECT_EQ(loaded->User, fc.User);
  EXPECT_EQ(loaded->Repos, fc.Repos);
  EXPECT_TRUE(loaded->FirstStart);  // no ".init" marker
  EXPECT_EQ(conf::ConfigHash.Get(), conf::MD5String(want));
  EXPECT_EQ(conf::configPath.Get(), base_ + "/alice");
  EXPECT_EQ(loaded->getRepositories().size(), 2u);

  // With the marker the flag is not set by loading; it stays true once written.
  write(fs::path(base_) / ".init", "");
  EXPECT_FALSE(loadFilesConfig()->FirstStart);
  {
    std::lock_guard<std::mutex> g(loaded->lock);
    loaded->save();
  }
  EXPECT_TRUE(loadFilesConfig()->FirstStart);
}

TEST_F(SettingsTest, FirstStartWithoutAFileIsEmptyAndWritesNothing) {
  conf::ConfigHash.Set("previous");
  auto fc = loadFilesConfig();
  EXPECT_EQ(fc->Username, "");
  EXPECT_EQ(fc->User, User{});
  EXPECT_TRUE(fc->Repos.empty());
  EXPECT_TRUE(fc->FirstStart);
  EXPECT_EQ(conf::configPath.Get(), "");
  EXPECT_EQ(conf::ConfigHash.Get(), "previous");
  EXPECT_FALSE(fs::exists(settings()));
  EXPECT_NE(logText().find(";Using empty config. Unable to open stored one: open " + settings().string() +
                           ": No such file or directory\n"),
            std::string::npos)
      << logText();
  EXPECT_EQ(logText().rfind("3;", 0), 0u);  // technical level
}

TEST_F(SettingsTest, NullRepositoriesLoadEmptyAndSaveAsAnObject) {
  write(settings(), R"({"username":"","user":{"serverIp":"","serverPort":""},"repositories":null,"first":true})");
  auto fc = loadFilesConfig();
  EXPECT_TRUE(fc->Repos.empty());
  EXPECT_TRUE(logText().empty()) << logText();
  {
    std::lock_guard<std::mutex> g(fc->lock);
    fc->save();
  }
  EXPECT_EQ(read(settings()),
            R"({"username":"","user":{"serverIp":"","serverPort":""},"repositories":{},"first":true})");
}

TEST_F(SettingsTest, MalformedFilesKeepWhatDecodes) {
  write(fs::path(base_) / ".init", "");
  struct Case {
    std::string text;
    std::string username, ip, port;
    std::map<std::string, ConfigRepository> repos;
    bool first;
    std::string error;  // empty: no error logged
  };
  const Case cases[] = {
      {R"({"username":"bob","user":{"serverIp":"h","serverPort":"p"},)", "", "", "", {}, false, "parse error"},
      {"", "", "", "", {}, false, "parse error"},
      {"[1,2]", "", "", "", {}, false, "settings: expected an object, found array"},
      {std::string(100000, '[') + std::string(100000, ']'), "", "", "", {}, false,
       "document nested deeper than 64 levels"},
      {R"({"username":5,"user":{"serverIp":"h","serverPort":7},"repositories":{"a":{"Id":"a","Name":1,"Path":"p",)"
       R"("Status":"Idle"},"b":"x","c":null},"first":"yes"})",
       "", "h", "", {{"a", {"a", "", "p", "Idle"}}}, false, "username: expected a string, found number"},
      {R"({"user":[],"repositories":{"z":{"Id":"z"}},"first":true})", "", "", "", {{"z", {"z", "", "", ""}}}, true,
       "user: expected an object, found array"},
      {R"({"repositories":{"a":{"Status":false}}})", "", "", "", {{"a", {}}}, false,
       "repositories.a.Status: expected a string, found boolean"},
      {R"({"first":true,"Username":"other","extra":{"x":[1,{"y":null}]},"user":null,"username":"bob"})", "bob", "", "",
       {}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    ::ftruncate(sinkFd_, 0);
    ::lseek(sinkFd_, 0, SEEK_SET);
    write(settings(), c.text);
    auto fc = loadFilesConfig();
    EXPECT_EQ(fc->Username, c.username);
    EXPECT_EQ(fc->User.LoginServerIp, c.ip);
    EXPECT_EQ(fc->User.LoginServerPort, c.port);
    EXPECT_EQ(fc->Repos, c.repos);
    EXPECT_EQ(fc->FirstStart, c.first);
    EXPECT_EQ(conf::ConfigHash.Get(), conf::MD5String(c.text));
    const std::string out = logText();
    if (c.error.empty()) {
      EXPECT_TRUE(out.empty()) << out;
    } else {
      EXPECT_EQ(out.rfind("9;", 0), 0u) << out;
      const auto at = out.find(";Using empty config. Error unmarshalling the stored one: ");
      ASSERT_NE(at, std::string::npos) << out;
      EXPECT_NE(out.find(c.error, at), std::string::npos) << out;
    }
  }
}

TEST_F(SettingsTest, RepositoryOperations) {
  FilesConfig fc;
  // An unknown id changes nothing, not even the file.
  EXPECT_FALSE(fc.setRepoStatus("nope", "Idle"));
  EXPECT_FALSE(fs::exists(settings()));

  fc.addRepo("r1", "Old", "C:\\old", "Idle");
  const std::string afterAdd = read(settings());
  const auto mtime = fs::last_write_time(settings());
  EXPECT_FALSE(fc.setRepoStatus("nope", "Working"));
  EXPECT_EQ(read(settings()), afterAdd);
  EXPECT_EQ(fs::last_write_time(settings()), mtime);

  EXPECT_TRUE(fc.setRepoStatus("r1", "Paused"));
  EXPECT_EQ(fc.Repos["r1"].Status, "Paused");
  EXPECT_NE(read(settings()).find(R"("Status":"Paused")"), std::string::npos);

  // Adding an id again replaces the whole entry.
  fc.addRepo("r1", "New", "D:\\new", "Idle");
  EXPECT_EQ(fc.getRepositories(), (std::vector<ConfigRepository>{{"r1", "New", "D:\\new", "Idle"}}));
  EXPECT_EQ(loadFilesConfig()->Repos.at("r1"), (ConfigRepository{"r1", "New", "D:\\new", "Idle"}));
}

TEST_F(SettingsTest, ConcurrentChangesAllReachTheFile) {
  FilesConfig fc;
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&fc, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        fc.addRepo(id, id, "C:\\" + id, "Paused");
        (void)fc.getRepositories();
      }
    });
  }
  writers.clear();
  EXPECT_EQ(loadFilesConfig()->Repos.size(), 40u);
}

TEST_F(SettingsTest, UserNamesThatAreNotOneFolderLevelAreRefused) {
  // A name longer than a folder name may be would be saved, and its folder
  // could then never be made; the limit counts bytes, not characters.
  std::string accents;
  for (int i = 0; i < 128; ++i) accents += "\xc3\xa9";
  const std::string names[] = {"", ".", "..", "a/b", "a\\b", "../outside", "/abs", "..\\x", std::string("a\0b", 3),
                               "caf\xe9", std::string(256, 'a'), accents};
  for (const auto& name : names) {
    FilesConfig fc;
    const Error err = fc.setUser(name, "h", "p");
    ASSERT_TRUE(err) << name;
    EXPECT_NE(err.Message().find("user name"), std::string::npos) << err.Message();
    EXPECT_EQ(fc.Username, "");
    EXPECT_EQ(fc.User, User{});
    EXPECT_EQ(conf::configPath.Get(), "");
  }
  EXPECT_TRUE(fs::is_empty(base_));
  EXPECT_FALSE(fs::exists(dir_ / "outside"));
  // Names that merely look odd are one folder level and fine.
  for (const std::string& name : {std::string("..alice."), std::string(255, 'a')}) {
    FilesConfig fc;
    ASSERT_FALSE(fc.setUser(name, "h", "p")) << name;
    EXPECT_TRUE(fs::is_directory(fs::path(base_) / name)) << name;
  }
}

TEST_F(SettingsTest, AStoredUserNameThatCannotBeAFolderIsIgnored) {
  const struct {
    std::string name, message;
  } cases[] = {
      {"../outside", "The user name \"../outside\" holds a path separator"},
      // Its folder can never be made: without the check every start would end
      // the process.
      {std::string(256, 'u'), "The user name is longer than 255 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ::ftruncate(sinkFd_, 0);
    ::lseek(sinkFd_, 0, SEEK_SET);
    write(settings(), R"({"username":")" + c.name + R"(","repositories":{"r":{"Id":"r"}}})");
    auto fc = loadFilesConfig();
    EXPECT_EQ(fc->Username, "");
    EXPECT_EQ(fc->Repos.size(), 1u);
    EXPECT_EQ(conf::configPath.Get(), "");
    EXPECT_FALSE(fs::exists(dir_ / "outside"));
    EXPECT_NE(logText().find(";Ignoring the stored user name: " + c.message + "\n"), std::string::npos) << logText();
  }
}

TEST_F(SettingsTest, FailuresInsideARequestAbortIt) {
  FatalScope scope;
  struct Case {
    std::function<void(FilesConfig&)> op;
    std::string message;
  };
  const Case cases[] = {
      {[](FilesConfig& fc) { fc.addRepo("r", "bad \xff name", "p", "Paused"); }, "Could not marshal config file."},
      {[this](FilesConfig& fc) {
         conf::baseConfigPath.Set(base_ + "/missing");
         fc.addRepo("r", "n", "p", "Paused");
       },
       "Could not save config file."},
      {[this](FilesConfig& fc) {
         // A dangling link: the folder does not exist, yet cannot be made.
         fs::create_symlink(dir_ / "nowhere" / "deeper", fs::path(base_) / "carol");
         (void)fc.setUser("carol", "h", "p");
       },
       "Unrecoverable mkdir " + base_ + "/carol: not a directory"},
  };
  for (const auto& c : cases) {
    conf::baseConfigPath.Set(base_);
    FilesConfig fc;
    try {
      c.op(fc);
      ADD_FAILURE() << "no abort for " << c.message;
    } catch (const FatalAbort& abort) {
      EXPECT_EQ(abort.message, c.message);
    }
    EXPECT_NE(logText().find(";" + c.message + "\n"), std::string::npos) << logText();
  }
  // The change made before the failed save stays in memory.
  conf::baseConfigPath.Set(base_ + "/missing");
  FilesConfig fc;
  EXPECT_THROW(fc.addRepo("kept", "n", "p", "Paused"), FatalAbort);
  EXPECT_EQ(fc.Repos.count("kept"), 1u);
}

TEST_F(SettingsTest, AUserFolderThatCannotBeMadeAtStartEndsTheProcess) {
  write(settings(), R"({"username":"dave"})");
  fs::create_symlink(dir_ / "nowhere" / "deeper", fs::path(base_) / "dave");
  EXPECT_EXIT(loadFilesConfig(), ::testing::ExitedWithCode(1), "");
  EXPECT_NE(logText().find(";Unrecoverable mkdir " + base_ + "/dave: not a directory\n"), std::string::npos)
      << logText();
}

TEST_F(SettingsTest, PathExists) {
  write(dir_ / "file", "x");
  EXPECT_EQ(pathExists(dir_.string()), true);
  EXPECT_EQ(pathExists((dir_ / "file").string()), true);
  EXPECT_EQ(pathExists((dir_ / "missing").string()), false);
  auto bad = pathExists((dir_ / "file" / "below").string());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "stat " + (dir_ / "file" / "below").string() + ": Not a directory");
}

class CopyDirectoryTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    src_ = dir_ / "old";
    dest_ = dir_ / "new";
    fs::create_directories(src_);
    fs::create_directories(dest_);
  }
  fs::path src_, dest_;
};

TEST_F(CopyDirectoryTest, ReproducesTheTreeOverAnExistingOne) {
  fs::create_directories(src_ / "alice" / "deeper");
  write(src_ / "Files.conf", "settings");
  write(src_ / "alice" / "key.pem", "secret key");
  write(src_ / "alice" / "deeper" / "x.glist", "");
  fs::permissions(src_ / "alice", fs::perms(0750));
  // The destination already has some of it: reused and overwritten.
  fs::create_directories(dest_ / "alice");
  write(dest_ / "Files.conf", std::string(10000, 'o'));
  write(dest_ / "alice" / "other", "kept");

  // A trailing separator on the source makes no difference.
  ASSERT_TRUE(CopyDirectory(src_.string() + "/", dest_.string()));
  EXPECT_EQ(read(dest_ / "Files.conf"), "settings");
  EXPECT_EQ(read(dest_ / "alice" / "key.pem"), "secret key");
  EXPECT_EQ(read(dest_ / "alice" / "other"), "kept");
  EXPECT_TRUE(fs::is_regular_file(dest_ / "alice" / "deeper" / "x.glist"));
  EXPECT_EQ(mode(dest_ / "alice" / "key.pem"), 0600u);
  EXPECT_EQ(mode(dest_ / "alice" / "deeper"), mode(src_ / "alice" / "deeper"));
  EXPECT_TRUE(logText().empty()) << logText();

  // A folder the copy creates takes the source's bits.
  fs::remove_all(dest_);
  ASSERT_TRUE(CopyDirectory(src_.string(), dest_.string()));
  EXPECT_EQ(mode(dest_ / "alice"), 0750u);
}

TEST_F(CopyDirectoryTest, StopsAtTheFirstFileThatCannotBeCopied) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& src, const fs::path& dest)> plant;
    std::string message;  // without the paths' causes
  };
  const Case cases[] = {
      {"destination",
       [](const fs::path& src, const fs::path& dest) {
         write(src / "b", "B");
         fs::create_directories(dest / "b");
       },
       "Couldn't open the destination file "},
      {"source",
       [](const fs::path& src, const fs::path& dest) {
         fs::create_symlink(src / "gone", src / "b");
         write(dest / "b", "kept");
       },
       "Couldn't open the source file "},
      {"content", [](const fs::path& src, const fs::path&) { fs::create_directory_symlink(src / "sub", src / "b"); },
       "Couldn't copy the content for "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(src_);
    fs::remove_all(dest_);
    fs::create_directories(src_ / "sub");
    fs::create_directories(dest_);
    write(src_ / "a", "A");
    write(src_ / "c", "C");
    c.plant(src_, dest_);
    ::ftruncate(sinkFd_, 0);
    ::lseek(sinkFd_, 0, SEEK_SET);

    EXPECT_FALSE(CopyDirectory(src_.string(), dest_.string()));
    // Ascending order: "a" came before the failure and stays; "c" and "sub"
    // come after it and are never reached.
    EXPECT_EQ(read(dest_ / "a"), "A");
    EXPECT_FALSE(fs::exists(dest_ / "c"));
    EXPECT_FALSE(fs::exists(dest_ / "sub"));
    // A source that cannot be read leaves the file it would replace alone.
    if (c.name == "source") {
      EXPECT_EQ(read(dest_ / "b"), "kept");
    }
    const std::string out = logText();
    EXPECT_NE(out.find(";" + c.message), std::string::npos) << out;
    EXPECT_NE(out.find(";Error walking the config directory: "), std::string::npos) << out;
  }
}

TEST_F(CopyDirectoryTest, AMissingSourceCopiesNothing) {
  EXPECT_FALSE(CopyDirectory((dir_ / "absent").string(), dest_.string()));
  EXPECT_TRUE(fs::is_empty(dest_));
  EXPECT_NE(logText().find(";Error walking the config directory: lstat " + (dir_ / "absent").string() +
                           ": No such file or directory\n"),
            std::string::npos)
      << logText();
}

}  // namespace
}  // namespace ridover::vadadodi
