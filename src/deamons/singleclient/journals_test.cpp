/*
 * Tests the journals a single client keeps on disk: the modifications log, trimmed to its newest
 * 30 entries, the files log of pending paths, and the blocks cache, plus the coalescing writer
 * that saves them in the background. Each test works in a fresh temporary folder and caches log
 * lines, so it can count the error lines a load or save produces. Fault-injecting file systems
 * simulate a full disk, a crash before a rename, or a write held open. The tests check that a save
 * either replaces a journal whole or leaves the old one readable.
 */
#include "deamons/singleclient/journals.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <filesystem>
#include <fstream>
#include <random>

#include "log/log.hpp"
#include "utils/fs/fault_fs.hpp"

namespace ridover::singleclient {
namespace {

namespace stdfs = std::filesystem;

class JournalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name joins a random number and the test's name, so concurrent runs and tests
    // never share a folder.
    dir_ = stdfs::temp_directory_path() / ("ridover-journals-" + std::to_string(std::random_device{}()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A previous run could have left a folder with the same name, so it is removed before being
    // created.
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    log::SetCache(true);
  }
  void TearDown() override {
    log::ResetForTest();
    stdfs::remove_all(dir_);
  }
  // Every journal of "repo1" lives in dir_ as repo1 plus a suffix, such as ".mods", ".flog" or
  // ".bcache", and each save goes through the matching ".tmp" file.
  std::string file(const std::string& suffix) const { return (dir_ / ("repo1" + suffix)).string(); }
  std::string read(const std::string& suffix) const {
    std::ifstream in(file(suffix), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write(const std::string& suffix, const std::string& text) const {
    std::ofstream(file(suffix), std::ios::binary) << text;
  }
  // Uses the real file system unless a test passes a FaultFileSystem to inject failures.
  Journals journals(fs::FileSystem& files = fs::Default()) const { return Journals(files, dir_.string(), "repo1"); }
  // The logged lines that contain `text`, each checked to be at error level.
  int errorLines(const std::string& text) const {
    int n = 0;
    for (const auto& line : log::GetCache().value_or(std::vector<std::string>{})) {
      if (line.find(text) == std::string::npos) continue;
      EXPECT_EQ(line.substr(0, 2), "9;") << line;
      ++n;
    }
    return n;
  }
  // Gives a distinct, comparable entry, e.g. mod(31) has path f31 and size 3100, which is the JSON
  // prefix checked further down.
  static FolderModification mod(int i) { return {"C:\\Data/f" + std::to_string(i), i * 100, "07:05 03 Feb 2017"}; }

  stdfs::path dir_;
};

TEST_F(JournalsTest, ModificationsKeepTheNewest30AndSurviveARestart) {
  Journals j = journals();
  j.saveModsLog();
  EXPECT_EQ(read(".mods"), "[]");
  EXPECT_EQ(errorLines("No se pudo eliminar el estado del modslog: "), 1) << "first save has no old file";
  // A new journal file is readable and writable by its owner only.
  EXPECT_EQ(stdfs::status(file(".mods")).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);

  // Of 32 records the newest 30 stay, newest first: mod(31) down to mod(2), with mod(0) and mod(1)
  // dropped.
  for (int i = 0; i < 32; ++i) j.recordModification(mod(i));
  j.saveModsLog();
  const auto saved = j.GetLastMods();
  ASSERT_EQ(saved.size(), 30u);
  EXPECT_EQ(saved.front(), mod(31));
  EXPECT_EQ(saved.back(), mod(2));
  // rfind at position 0 tests for a prefix: the newest entry comes first, with its backslash
  // escaped in the JSON.
  EXPECT_EQ(read(".mods").rfind(R"([{"path":"C:\\Data/f31","size":3100,"date":"07:05 03 Feb 2017"},)", 0), 0u);

  Journals again = journals();
  again.loadModsLog();
  EXPECT_EQ(again.GetLastMods(), saved);
}

TEST_F(JournalsTest, ALongerLeftoverTemporaryIsFullyReplaced) {
  // The leftover temporary is longer than the new content, so a save that wrote over it without
  // truncating would leave trailing x's and fail to load.
  write(".mods.tmp", std::string(4096, 'x'));
  Journals j = journals();
  j.recordModification(mod(1));
  j.saveModsLog();
  Journals again = journals();
  again.loadModsLog();
  EXPECT_EQ(again.GetLastMods(), std::vector<FolderModification>{mod(1)});
  EXPECT_FALSE(stdfs::exists(file(".mods.tmp")));
}

TEST_F(JournalsTest, UnreadableJournalsStartEmpty) {
  const struct {
    std::string mods, flog, modsMessage, flogMessage;
  } cases[] = {
      {R"({"path":"a"})", R"({"a":1})", "Could not unmarshal mods log: ", "Could not unmarshal files log: "},
      {"[{\"size\":\"12\"}]", "[1]", "Could not unmarshal mods log: ", "Could not unmarshal files log: "},
      {"[", "[\"a\"", "Could not unmarshal mods log: ", "Could not unmarshal files log: "},
  };
  // The cases cover a wrong shape (an object, not an array), wrong element types, and truncated
  // JSON. Each load must also drop what memory held, the recorded mod(9) and the stale pending
  // path.
  for (const auto& c : cases) {
    // The log cache is reset per case so each case counts only its own error lines.
    log::ResetForTest();
    log::SetCache(true);
    write(".mods", c.mods);
    write(".flog", c.flog);
    Journals j = journals();
    j.recordModification(mod(9));
    j.pending = {"stale"};
    j.loadModsLog();
    j.loadFilesLog();
    EXPECT_TRUE(j.GetLastMods().empty()) << c.mods;
    EXPECT_TRUE(j.pending.empty()) << c.flog;
    EXPECT_EQ(errorLines(c.modsMessage), 1) << c.mods;
    EXPECT_EQ(errorLines(c.flogMessage), 1) << c.flog;
  }
  // A missing file is reported as a read error, with a message different from the unmarshal one.
  stdfs::remove(file(".mods"));
  Journals j = journals();
  j.loadModsLog();
  EXPECT_EQ(errorLines("Could not read mods log: "), 1);
}

TEST_F(JournalsTest, FilesLogKeepsBackslashesAndOrder) {
  write(".flog", R"(["C:\\Data/a.txt"])");
  Journals j = journals();
  j.loadFilesLog();
  // The JSON escape decodes to a single backslash in memory and is escaped again when written
  // back.
  EXPECT_EQ(j.pending, std::vector<std::string>{"C:\\Data/a.txt"});
  j.pending.push_back("C:\\Data/b");
  j.saveFilesLog();
  EXPECT_EQ(read(".flog"), R"(["C:\\Data/a.txt","C:\\Data/b"])");
  j.pending.clear();
  j.saveFilesLog();
  EXPECT_EQ(read(".flog"), "[]");
}

TEST_F(JournalsTest, ACrashBetweenRemoveAndRenameKeepsTheNewFilesLog) {
  fs::FaultFileSystem faulty;
  {
    Journals j = journals(faulty);
    j.pending = {"C:\\Data/a"};
    // The first save succeeds and returns false; a true return reports failure, as the later tests
    // show.
    EXPECT_FALSE(j.saveFilesLog());
    // Crashes on the rename to .flog, after the new temporary is complete on disk.
    faulty.Inject(file(".flog"), fs::Fault::kCrashBeforeRename);
    j.pending = {"C:\\Data/a", "C:\\Data/b"};
    (void)j.saveFilesLog();
    ASSERT_TRUE(faulty.Crashed());
  }
  faulty.Restart();
  log::ResetForTest();
  log::SetCache(true);
  // The new log was complete on disk before the old one went: it is taken.
  Journals restarted = journals(faulty);
  restarted.loadFilesLog();
  EXPECT_EQ(restarted.pending, (std::vector<std::string>{"C:\\Data/a", "C:\\Data/b"}));
  EXPECT_EQ(errorLines("Could not read files log: "), 0);
  // The load also moved the complete temporary into place as the files log.
  EXPECT_EQ(read(".flog"), R"(["C:\\Data/a","C:\\Data/b"])");
}

TEST_F(JournalsTest, ATemporaryCutShortIsNeverTakenForTheFilesLog) {
  struct Case {
    const char* name;
    bool old;  // the old log is still there
  };
  // A temporary cut mid-string loses to an old log without any error; with no old log, the list
  // starts empty and one read error is logged.
  for (const Case c : {Case{"old log kept", true}, Case{"no log", false}}) {
    stdfs::remove(file(".flog"));
    if (c.old) write(".flog", R"(["old"])");
    write(".flog.tmp", R"(["new","cut)");
    log::ResetForTest();
    log::SetCache(true);
    Journals j = journals();
    j.loadFilesLog();
    EXPECT_EQ(j.pending, c.old ? std::vector<std::string>{"old"} : std::vector<std::string>{}) << c.name;
    EXPECT_EQ(errorLines("Could not read files log: "), c.old ? 0 : 1) << c.name;
  }
}

TEST_F(JournalsTest, AFailedFilesLogSaveIsReportedToWhoWaitsForIt) {
  fs::FaultFileSystem faulty;
  Journals j = journals(faulty);
  j.pending = {"C:\\Data/a"};
  ASSERT_FALSE(j.saveFilesLog());
  // The scheduled save fails on the temporary, and waitFilesLog keeps returning true until a
  // direct save succeeds.
  faulty.Inject(file(".flog.tmp"), fs::Fault::kDiskFull);
  j.pending.push_back("C:\\Data/b");
  j.scheduleFilesLogSave();
  EXPECT_TRUE(j.waitFilesLog()) << "the path is not on disk";
  EXPECT_TRUE(j.waitFilesLog()) << "nor is it later, until a save succeeds";
  // The failed save left the previous log intact.
  EXPECT_EQ(read(".flog"), R"(["C:\\Data/a"])");
  faulty.Clear();
  EXPECT_FALSE(j.saveFilesLog());
  EXPECT_FALSE(j.waitFilesLog());
  EXPECT_EQ(read(".flog"), R"(["C:\\Data/a","C:\\Data/b"])");
}

TEST_F(JournalsTest, AFullDiskKeepsTheOldModificationsLog) {
  fs::FaultFileSystem faulty;
  Journals j = journals(faulty);
  j.recordModification(mod(1));
  j.saveModsLog();
  const std::string before = read(".mods");
  // The full disk hits only the temporary, so the save logs one error and .mods keeps its earlier
  // content.
  faulty.Inject(file(".mods.tmp"), fs::Fault::kDiskFull);
  j.recordModification(mod(2));
  j.saveModsLog();
  EXPECT_EQ(errorLines("Could not write to modslog file: "), 1);
  EXPECT_EQ(read(".mods"), before);
  EXPECT_EQ(j.GetLastMods().size(), 2u) << "memory keeps what it has";
}

// Uploads recorded while a save of the modifications log is being written
// wait for nothing and are all in the one save that follows it.
TEST_F(JournalsTest, UploadsRecordedDuringASaveShareTheNextSave) {
  fs::FaultFileSystem faulty;
  Journals j = journals(faulty);
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  // Blocks the first background save inside its write of the temporary until release is set.
  faulty.Before(file(".mods.tmp"), [&] {
    entered.set_value();
    released.wait();
  });
  j.recordModification(mod(1));
  j.scheduleModsSave();
  entered.get_future().wait();  // the first save has its content and waits
  for (int i = 2; i <= 6; ++i) {
    j.recordModification(mod(i));
    j.scheduleModsSave();
  }
  // No save finishes while the first is held.
  EXPECT_EQ(j.modsWriter().Saves(), 0u);
  release.set_value();
  j.modsWriter().WaitAll();
  // The five requests made during the held save are served together by a single second save
  // holding mod(1) to mod(6).
  EXPECT_EQ(j.modsWriter().Saves(), 2u) << "the burst is one replacement";
  Journals again = journals();
  again.loadModsLog();
  EXPECT_EQ(again.GetLastMods(), (std::vector<FolderModification>{mod(6), mod(5), mod(4), mod(3), mod(2), mod(1)}));
}

TEST_F(JournalsTest, AnUploadRecordedJustBeforeTheEndIsSaved) {
  {
    Journals j = journals();
    j.recordModification(mod(7));
    j.scheduleModsSave();
  }
  Journals again = journals();
  again.loadModsLog();
  EXPECT_EQ(again.GetLastMods(), std::vector<FolderModification>{mod(7)});
}

// The writer's promises, one save at a time: a request is followed by a save
// that begins after it, requests made during a save are served by one more,
// a sync asked by any of them is made, and saves never overlap.
TEST(CoalescingWriter, EachRequestIsServedByOneLaterSaveAndSavesNeverOverlap) {
  std::mutex mu;
  std::vector<std::pair<int, bool>> saves;  // the value each save saw, and its sync
  std::atomic<int> value{0}, inside{0}, overlaps{0};
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  bool first = true;
  // inside counts saves running at once; any count above one is recorded as an overlap. The first
  // call blocks so that the later requests arrive during it.
  CoalescingWriter w("test writer", [&](bool durable) {
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    const int seen = value.load();
    if (first) {
      first = false;
      entered.set_value();
      released.wait();
    }
    {
      std::lock_guard g(mu);
      saves.emplace_back(seen, durable);
    }
    inside.fetch_sub(1);
  });
  value = 1;
  // Schedule returns a ticket that Wait takes to wait for the save serving that request.
  const uint64_t t1 = w.Schedule(false);
  entered.get_future().wait();
  uint64_t last = 0;
  for (int i = 2; i <= 5; ++i) {
    value = i;
    // Only the request with i == 3 asks for a durable save, yet the coalesced save must sync.
    last = w.Schedule(i == 3);
  }
  release.set_value();
  w.Wait(t1);
  w.Wait(last);
  {
    std::lock_guard g(mu);
    // The first save saw value 1 without sync; the four requests made during it share one save
    // that saw 5 with sync.
    EXPECT_EQ(saves, (std::vector<std::pair<int, bool>>{{1, false}, {5, true}}));
  }
  // A later request gets a save of its own, which sees its value.
  value = 6;
  // Flush requests a save and waits for it, so it must run after value became 6.
  w.Flush(false);
  std::lock_guard g(mu);
  ASSERT_EQ(saves.size(), 3u);
  EXPECT_EQ(saves.back(), std::make_pair(6, false));
  EXPECT_EQ(overlaps.load(), 0);
}

TEST_F(JournalsTest, BlocksCacheRoundTrip) {
  forgetfulCache::BasicFCache cache(16);
  cache.Add(std::string(64, 'a'));
  cache.Add(std::string(64, 'b'));
  journals().saveBlocksCache(cache);
  forgetfulCache::BasicFCache loaded(16);
  // Load returns false here and both hashes are found again, showing the save round-trips.
  ASSERT_FALSE(loaded.Load(file(".bcache")));
  EXPECT_TRUE(loaded.Get(std::string(64, 'a')));
  EXPECT_TRUE(loaded.Get(std::string(64, 'b')));
  // The save went through a temporary that is gone afterwards.
  EXPECT_FALSE(stdfs::exists(file(".bcache.tmp")));
}

TEST(ModificationDate, EnglishMonthsAndZeroPaddedFields) {
  // TZ is saved, set to UTC and restored afterwards, so the expected strings do not depend on the
  // machine's zone and later tests see the zone unchanged.
  const char* oldTz = std::getenv("TZ");
  const std::string saved = oldTz ? oldTz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2017-02-03 07:05:09 UTC
  EXPECT_EQ(ModificationDate(TimePoint(std::chrono::seconds(1486105509))), "07:05 03 Feb 2017");
  // Checks a two-digit hour and minute and a December date in the same format.
  EXPECT_EQ(ModificationDate(TimePoint(std::chrono::seconds(1703980800 + 23 * 3600 + 59 * 60))), "23:59 31 Dec 2023");
  if (oldTz) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace ridover::singleclient
