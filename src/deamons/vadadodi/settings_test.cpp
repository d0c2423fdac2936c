/*
 * Checks the settings record against real files below the fixture's settings folder base_. It
 * covers the exact JSON and file bits that setUser and addRepo produce, and what loading sets:
 * ConfigHash, configPath, FirstStart. It also covers partial decoding of broken files, repository
 * changes, concurrent writers, refused user names, temporaries left by an interrupted save, and
 * fatal failures. Under FatalScope a fatal error is caught as a FatalAbort that carries its
 * message. The last test has no such scope and expects the process to exit.
 */
#include "deamons/vadadodi/settings.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/fatal.hpp"
#include "conf/config.hpp"
#include "conf/agent_context.hpp"
#include "deamons/vadadodi/settings_testing.hpp"
#include "log/log.hpp"
#include "utils/fs/fault_fs.hpp"

namespace ridover::vadadodi {
namespace {

TEST_F(SettingsTest, SetUserAndAddRepoWriteTheExactFileAndLoadBack) {
  FilesConfig fc;
  // setUser returns an Error that is false on success.
  ASSERT_FALSE(fc.setUser("alice", "10.0.0.1", "4443"));
  fc.addRepo("r2", "Docs", "C:\\Users\\alice\\Docs", "Paused");
  fc.addRepo("r1", "Pics \"2024\"", "C:\\Pics", "Idle");

  // "r1" comes first although "r2" was added first, because the file lists ids in ascending order.
  // Quotes and backslashes are escaped, and the file holds no whitespace.
  const std::string want =
      R"({"username":"alice","user":{"serverIp":"10.0.0.1","serverPort":"4443"},"repositories":{)"
      R"("r1":{"Id":"r1","Name":"Pics \"2024\"","Path":"C:\\Pics","Status":"Idle"},)"
      R"("r2":{"Id":"r2","Name":"Docs","Path":"C:\\Users\\alice\\Docs","Status":"Paused"}},"first":false})";
  EXPECT_EQ(read(settings()), want);
  EXPECT_EQ(mode(settings()), 0600u);
  EXPECT_EQ(conf::Agent().configPath.Get(), base_ + "/alice");
  EXPECT_TRUE(fs::is_directory(base_ + "/alice"));
  EXPECT_EQ(mode(base_ + "/alice"), 0700u);

  // configPath is cleared so that only loading can set it back to the user folder.
  conf::Agent().configPath.Set("");
  auto loaded = loadFilesConfig();
  EXPECT_EQ(loaded->Username, "alice");
  EXPECT_EQ(loaded->User, fc.User);
  EXPECT_EQ(loaded->Repos, fc.Repos);
  EXPECT_TRUE(loaded->FirstStart);  // no ".init" marker
  // The hash is taken over the file's raw bytes, so it matches the exact text written above.
  EXPECT_EQ(conf::Agent().ConfigHash.Get(), conf::MD5String(want));
  EXPECT_EQ(conf::Agent().configPath.Get(), base_ + "/alice");
  EXPECT_EQ(loaded->getRepositories().size(), 2u);

  // With the marker the flag is not set by loading; it stays true once written.
  write(fs::path(base_) / ".init", "");
  // With the marker present, loading leaves FirstStart at its decoded value, which is false here.
  EXPECT_FALSE(loadFilesConfig()->FirstStart);
  {
    std::lock_guard<std::mutex> g(loaded->lock);
    // The record loaded earlier still has FirstStart true, and saving it writes "first":true.
    // Loading only ever sets the flag, never clears it, so the next load reports true despite the
    // marker.
    loaded->save();
  }
  EXPECT_TRUE(loadFilesConfig()->FirstStart);
}

TEST_F(SettingsTest, FirstStartWithoutAFileIsEmptyAndWritesNothing) {
  // A preset hash shows that loading with no file leaves ConfigHash untouched.
  conf::Agent().ConfigHash.Set("previous");
  auto fc = loadFilesConfig();
  EXPECT_EQ(fc->Username, "");
  EXPECT_EQ(fc->User, User{});
  EXPECT_TRUE(fc->Repos.empty());
  EXPECT_TRUE(fc->FirstStart);
  EXPECT_EQ(conf::Agent().configPath.Get(), "");
  EXPECT_EQ(conf::Agent().ConfigHash.Get(), "previous");
  EXPECT_FALSE(fs::exists(settings()));
  EXPECT_NE(logText().find(";Using empty config. Unable to open stored one: open " + settings().string() +
                           ": No such file or directory\n"),
            std::string::npos)
      << logText();
  // The "Using empty config" line is logged at technical level "3;", not as an error.
  EXPECT_EQ(logText().rfind("3;", 0), 0u);  // technical level
}

TEST_F(SettingsTest, NullRepositoriesLoadEmptyAndSaveAsAnObject) {
  // A null member keeps its zero value, an empty map, and is not treated as an error.
  write(settings(), R"({"username":"","user":{"serverIp":"","serverPort":""},"repositories":null,"first":true})");
  auto fc = loadFilesConfig();
  EXPECT_TRUE(fc->Repos.empty());
  EXPECT_TRUE(logText().empty()) << logText();
  {
    std::lock_guard<std::mutex> g(fc->lock);
    fc->save();
  }
  // The empty map is saved as an empty object, never as null.
  EXPECT_EQ(read(settings()),
            R"({"username":"","user":{"serverIp":"","serverPort":""},"repositories":{},"first":true})");
}

TEST_F(SettingsTest, MalformedFilesKeepWhatDecodes) {
  // With the marker present, FirstStart can come only from the file's "first" member.
  write(fs::path(base_) / ".init", "");
  struct Case {
    std::string text;
    std::string username, ip, port;
    std::map<std::string, ConfigRepository> repos;
    bool first;
    std::string error;  // empty: no error logged
  };
  // A cut-off text, empty text, a top-level array and deep nesting decode nothing. In the mixed
  // case, every member of the wrong type is dropped and its siblings are kept: serverIp, and
  // repository "a" without its Name. The repository entries "b" and "c" are dropped. Only the
  // first problem, the numeric username, is reported. In the last case, "Username" with a capital,
  // "extra" and a null "user" are all ignored without error.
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
    // The hash comes from the raw text even when decoding fails.
    EXPECT_EQ(conf::Agent().ConfigHash.Get(), conf::MD5String(c.text));
    const std::string out = logText();
    if (c.error.empty()) {
      EXPECT_TRUE(out.empty()) << out;
    } else {
      // A decoding error is logged at error level, so the log starts with "9;".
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
  // An unchanged modification time shows that the file was not rewritten, not merely rewritten
  // with the same bytes.
  EXPECT_EQ(fs::last_write_time(settings()), mtime);

  EXPECT_TRUE(fc.setRepoStatus("r1", "Paused"));
  EXPECT_EQ(fc.Repos["r1"].Status, "Paused");
  EXPECT_NE(read(settings()).find(R"("Status":"Paused")"), std::string::npos);

  // Adding an id again replaces the whole entry.
  fc.addRepo("r1", "New", "D:\\new", "Idle");
  // The second addRepo replaced the whole entry, name and path included, not only its status.
  EXPECT_EQ(fc.getRepositories(), (std::vector<ConfigRepository>{{"r1", "New", "D:\\new", "Idle"}}));
  EXPECT_EQ(loadFilesConfig()->Repos.at("r1"), (ConfigRepository{"r1", "New", "D:\\new", "Idle"}));
}

TEST_F(SettingsTest, ConcurrentChangesAllReachTheFile) {
  FilesConfig fc;
  // Four threads each add ten distinct ids, 40 in all, while also reading the list under the same
  // lock.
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
  // Clearing the vector destroys each jthread, which joins it, so all writes have finished before
  // the file is loaded.
  writers.clear();
  // Every addRepo saves the whole record under the lock, so the last save holds all 40 entries.
  EXPECT_EQ(loadFilesConfig()->Repos.size(), 40u);
}

TEST_F(SettingsTest, UserNamesThatAreNotOneFolderLevelAreRefused) {
  // A name longer than a folder name may be would be saved, and its folder
  // could then never be made; the limit counts bytes, not characters.
  std::string accents;
  // 128 two-byte characters make 256 bytes, one over the limit, although only 128 characters.
  for (int i = 0; i < 128; ++i) accents += "\xc3\xa9";
  // The list covers empty and dot names, both separators, embedded NUL, a byte that is not valid
  // UTF-8, names over 255 bytes, and the settings folder's own entries in any letter case.
  const std::string names[] = {"", ".", "..", "a/b", "a\\b", "../outside", "/abs", "..\\x", std::string("a\0b", 3),
                               "caf\xe9", std::string(256, 'a'), accents,
                               // Entries of the settings folder itself.
                               "Files.conf", ".init", "FILES.CONF", ".Init"};
  for (const auto& name : names) {
    FilesConfig fc;
    const Error err = fc.setUser(name, "h", "p");
    ASSERT_TRUE(err) << name;
    EXPECT_NE(err.Message().find("user name"), std::string::npos) << err.Message();
    EXPECT_EQ(fc.Username, "");
    EXPECT_EQ(fc.User, User{});
    EXPECT_EQ(conf::Agent().configPath.Get(), "");
  }
  // A refused name creates nothing, not even the settings file, because the check runs before any
  // change.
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
    // The stored name is refused while the repository entry in the same file is kept.
    write(settings(), R"({"username":")" + c.name + R"(","repositories":{"r":{"Id":"r"}}})");
    auto fc = loadFilesConfig();
    EXPECT_EQ(fc->Username, "");
    EXPECT_EQ(fc->Repos.size(), 1u);
    EXPECT_EQ(conf::Agent().configPath.Get(), "");
    EXPECT_FALSE(fs::exists(dir_ / "outside"));
    // The refusal is logged with the same reason checkUserName gives, and loading goes on without
    // a user.
    EXPECT_NE(logText().find(";Ignoring the stored user name: " + c.message + "\n"), std::string::npos) << logText();
  }
}

TEST_F(SettingsTest, FailuresInsideARequestAbortIt) {
  FatalScope scope;
  struct Case {
    std::function<void(FilesConfig&)> op;
    std::string message;
  };
  // There are three fatal paths: a name that is not valid UTF-8 fails to encode, a settings folder
  // that does not exist fails the save, and a dangling link where the user folder should be fails
  // its creation at load.
  const Case cases[] = {
      {[](FilesConfig& fc) { fc.addRepo("r", "bad \xff name", "p", "Paused"); }, "Could not marshal config file."},
      {[this](FilesConfig& fc) {
         conf::Agent().baseConfigPath.Set(base_ + "/missing");
         fc.addRepo("r", "n", "p", "Paused");
       },
       "Could not save config file."},
      {[this](FilesConfig&) {
         // A dangling link: the folder does not exist, yet cannot be made.
         fs::create_symlink(dir_ / "nowhere" / "deeper", fs::path(base_) / "carol");
         write(settings(), R"({"username":"carol"})");
         (void)loadFilesConfig();
       },
       "Unrecoverable mkdir " + base_ + "/carol: not a directory"},
  };
  for (const auto& c : cases) {
    // The base folder is restored on each pass, because the second case points it at a missing
    // folder.
    conf::Agent().baseConfigPath.Set(base_);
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
  conf::Agent().baseConfigPath.Set(base_ + "/missing");
  FilesConfig fc;
  // A failed save, unlike a failed encoding, leaves the change in memory.
  EXPECT_THROW(fc.addRepo("kept", "n", "p", "Paused"), FatalAbort);
  EXPECT_EQ(fc.Repos.count("kept"), 1u);
}

// A text the file cannot hold must not enter the record: otherwise every
// later save fails to encode until the process restarts.
TEST_F(SettingsTest, AFailedEncodingLeavesTheRecordAndLaterSavesWork) {
  FatalScope scope;
  FilesConfig fc;
  ASSERT_FALSE(fc.setUser("alice", "h", "p"));
  fc.addRepo("r", "n", "p", "Paused");
  const std::string before = read(settings());
  // Each change carries a text that is not valid UTF-8, in a name, a path, a status or the login
  // server. Each must abort before the record or the file changes.
  const std::function<void()> bad[] = {
      [&] { fc.addRepo("r2", "bad \xff name", "p", "Paused"); },
      [&] { fc.addRepo("r", "n", "p\xc3", "Paused"); },
      [&] { (void)fc.setRepoStatus("r", "\xfe"); },
      [&] { (void)fc.setUser("bob", "h\xff", "p"); },
  };
  for (size_t i = 0; i < std::size(bad); ++i) {
    SCOPED_TRACE(i);
    try {
      bad[i]();
      ADD_FAILURE() << "no abort";
    } catch (const FatalAbort& abort) {
      EXPECT_EQ(abort.message, "Could not marshal config file.");
    }
    EXPECT_EQ(fc.Username, "alice");
    EXPECT_EQ(fc.User, (User{"h", "p"}));
    EXPECT_EQ(fc.Repos, (std::map<std::string, ConfigRepository>{{"r", {"r", "n", "p", "Paused"}}}));
    EXPECT_EQ(read(settings()), before);
  }
  // The next good change saves.
  fc.addRepo("r3", "good", "q", "Paused");
  // The earlier "r" plus the new "r3" give 2 entries, so the failed changes left nothing behind.
  EXPECT_EQ(loadFilesConfig()->Repos.size(), 2u);
  EXPECT_EQ(conf::Agent().configPath.Get(), base_ + "/alice");
}

// Saving through a file system that fails: the settings file on disk is the
// old one, whole, and the save reports "Could not save config file.".
TEST_F(SettingsTest, AFailedSaveKeepsTheOldSettingsFile) {
  FatalScope scope;
  ridover::fs::FaultFileSystem faults;
  struct Case {
    ridover::fs::Fault fault;
    bool crashes;
  };
  // Only the last fault simulates a crash.
  const Case cases[] = {
      {ridover::fs::Fault::kDiskFull, false},
      {ridover::fs::Fault::kPermission, false},
      // Killed just before the rename: the old file was never removed.
      {ridover::fs::Fault::kCrashBeforeRename, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    faults.Restart();
    // The settings folder is emptied so that each case starts from a fresh setUser.
    for (const auto& e : fs::directory_iterator(base_)) fs::remove_all(e.path());
    FilesConfig fc(faults);
    ASSERT_FALSE(fc.setUser("alice", "h", "p"));
    const std::string before = read(settings());

    // Faults are injected only on the settings file's path, after the first save has succeeded.
    faults.Inject(settings().string(), c.fault);
    try {
      fc.addRepo("r", "n", "p", "Paused");
      ADD_FAILURE() << "no abort";
    } catch (const FatalAbort& abort) {
      EXPECT_EQ(abort.message, "Could not save config file.");
    }
    EXPECT_EQ(faults.Crashed(), c.crashes);
    // The old file is still whole, byte for byte.
    EXPECT_EQ(read(settings()), before);

    // The next start finds the user and no temporary of the settings file.
    faults.Restart();
    auto loaded = loadFilesConfig(faults);
    EXPECT_EQ(loaded->Username, "alice");
    // The failed "r" change never reached the disk.
    EXPECT_TRUE(loaded->Repos.empty());
    for (const auto& e : fs::directory_iterator(base_)) {
      // Loading removes any temporary that the failed save left.
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
    // The change made before the failed save stays in memory and reaches the
    // file with the next save.
    fc.addRepo("r2", "n", "p", "Paused");
    // The record in memory still holds "r", so this save writes both "r" and "r2".
    EXPECT_EQ(loadFilesConfig(faults)->Repos.size(), 2u);
  }
}

// What an older agent left when it was killed between removing the settings
// file and renaming the new one into place: the user is not lost.
TEST_F(SettingsTest, AMissingSettingsFileIsTakenFromAWholeTemporary) {
  const std::string whole = R"({"username":"alice","repositories":{"r":{"Id":"r"}}})";
  // A cut-off temporary is only removed. The one holding a whole object becomes Files.conf,
  // because no Files.conf exists.
  write(fs::path(base_) / "Files.conf.tmpQ1w2E3", R"({"username":"alice")");  // cut short
  write(fs::path(base_) / "Files.conf.tmpA1b2C3", whole);
  auto fc = loadFilesConfig();
  EXPECT_EQ(fc->Username, "alice");
  EXPECT_EQ(fc->Repos.size(), 1u);
  EXPECT_EQ(read(settings()), whole);
  EXPECT_EQ(conf::Agent().ConfigHash.Get(), conf::MD5String(whole));
  EXPECT_FALSE(fs::exists(fs::path(base_) / "Files.conf.tmpQ1w2E3"));
  // With the file present, a temporary is only removed.
  write(fs::path(base_) / "Files.conf.tmpZ9y8X7", R"({"username":"mallory"})");
  EXPECT_EQ(loadFilesConfig()->Username, "alice");
  EXPECT_FALSE(fs::exists(fs::path(base_) / "Files.conf.tmpZ9y8X7"));
}

TEST_F(SettingsTest, AUserFolderThatCannotBeMadeAtStartEndsTheProcess) {
  write(settings(), R"({"username":"dave"})");
  fs::create_symlink(dir_ / "nowhere" / "deeper", fs::path(base_) / "dave");
  // There is no FatalScope here, so the fatal mkdir ends the child process with exit code 1.
  EXPECT_EXIT(loadFilesConfig(), ::testing::ExitedWithCode(1), "");
  EXPECT_NE(logText().find(";Unrecoverable mkdir " + base_ + "/dave: not a directory\n"), std::string::npos)
      << logText();
}

}  // namespace
}  // namespace ridover::vadadodi
