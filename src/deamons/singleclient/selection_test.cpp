/*
 * Tests for a client's stored selection and for getSize, each in a fresh temporary folder whose
 * "ana" folder receives the client's selection file and whose "data" folder is the repository.
 * write() fills the repository with files of known sizes, and client() builds a SingleClient over
 * both folders with a manual clock and recording management. A second client() call over the same
 * folders stands for a restart, which is how the tests check what was stored. Sizes are checked
 * under whole, partial and missing selections, with and without an exclusion.
 */
#include "deamons/singleclient/selection.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "deamons/singleclient/client.hpp"
#include "deamons/singleclient/testing.hpp"
#include "log/log.hpp"

namespace ridover::singleclient {
namespace {

namespace stdfs = std::filesystem;
using greylist::GreyList;


class SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number and the test's name keep runs of different tests, or repeated runs, out of
    // each other's folders.
    dir_ = stdfs::temp_directory_path() / ("ridover-selection-" + std::to_string(std::random_device{}()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::create_directories(dir_ / "ana");
    stdfs::create_directories(repo_());
    log::SetCache(true);
  }
  void TearDown() override {
    log::ResetForTest();
    stdfs::remove_all(dir_);
  }
  std::string repo_() const { return (dir_ / "data").string(); }
  // The file holds exactly `size` bytes of 'x', so sizes in the expectations can be added up by
  // hand; parent folders are made first.
  void write(const std::string& rel, size_t size) {
    stdfs::create_directories((stdfs::path(repo_()) / rel).parent_path());
    std::ofstream(stdfs::path(repo_()) / rel, std::ios::binary) << std::string(size, 'x');
  }
  // Every call makes a new client on the same repository id and folders, so it finds whatever an
  // earlier client stored.
  std::shared_ptr<SingleClient> client() {
    Environment env;
    env.clock = &clock_;
    env.management = &management_;
    return SingleClient::New("repo-1", repo_(), (dir_ / "ana").string(), conf::Config{}, env);
  }
  // A node named `name`; as the tests use it, `scan` true selects the entry whole, and false
  // either deselects it or, with children, selects only those children.
  static std::unique_ptr<GreyList> node(std::string name, bool scan) { return std::make_unique<GreyList>(name, scan); }

  stdfs::path dir_;
  ManualClock clock_;
  testing::RecordingManagement management_;
};

// SetGreylist stores each selection at once and turns "Idle" into "GreyListChanged", while
// greylist(), the applied one, stays null until updateGreylist takes the latest stored one.
TEST_F(SelectionTest, TheLatestSelectionIsStoredAtOnceAndAppliedAtTheNextScan) {
  auto cl = client();
  cl->SetStatus("Idle");
  auto first = std::make_shared<GreyList>(repo_(), true);
  auto second = std::make_shared<GreyList>(repo_(), false);
  second->SubTreesRoot = node("docs", true);
  cl->SetGreylist(first);
  EXPECT_EQ(cl->GetStatus(), "GreyListChanged");
  cl->SetGreylist(second);

  auto stored = cl->GetGreylist();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(greylist::Equal(stored.get(), second.get())) << "read back before any scan";
  EXPECT_EQ(cl->greylist(), nullptr) << "nothing applied before a scan";
  cl->updateGreylist();
  EXPECT_EQ(cl->greylist(), second);
  // Both selections are pushed to management; they arrive asynchronously, so the test waits for
  // them.
  EXPECT_TRUE(testing::Eventually([&] { return management_.Greylists().size() == 2; })) << "both are pushed";
  EXPECT_TRUE(testing::Eventually([&] { return cl->steps().gonnaDoStep(); }));
  const auto pushes = management_.Greylists();
  // Each push names the repository it belongs to.
  EXPECT_NE(pushes[0].find("\"repoid\":\"repo-1\""), std::string::npos) << pushes[0];

  // A new client finds the stored one at start.
  auto again = client();
  again->loadGreylist();
  ASSERT_TRUE(again->greylist());
  EXPECT_TRUE(greylist::Equal(again->greylist().get(), second.get()));
}

// A stop between removing the old selection file and renaming its
// replacement leaves only the complete temporary: the next start takes it.
// A temporary cut short is not taken.
TEST_F(SelectionTest, AStopInTheMiddleOfASaveKeepsTheSelection) {
  // The selection file is named after the repository id, and a save writes "<name>.tmp" first.
  const stdfs::path file = dir_ / "ana" / "repo-1.glist";
  const stdfs::path tmp = file.string() + ".tmp";
  auto sel = std::make_shared<GreyList>(repo_(), false);
  sel->SubTreesRoot = node("docs", true);
  auto cl = client();
  cl->SetGreylist(sel);
  ASSERT_TRUE(stdfs::exists(file));
  // Renaming the saved file to the temporary imitates a stop after the old file was removed and
  // before the rename.
  stdfs::rename(file, tmp);
  auto again = client();
  // Loading takes the complete temporary and renames it into place, so the file exists again and
  // the temporary is gone.
  again->loadGreylist();
  ASSERT_TRUE(again->greylist());
  EXPECT_TRUE(greylist::Equal(again->greylist().get(), sel.get()));
  EXPECT_TRUE(stdfs::exists(file));
  EXPECT_FALSE(stdfs::exists(tmp));

  std::string whole;
  {
    std::ifstream in(file, std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  stdfs::remove(file);
  // Only the first half of the saved bytes: loading refuses this temporary and does not rename it
  // into place.
  std::ofstream(tmp, std::ios::binary) << whole.substr(0, whole.size() / 2);
  auto third = client();
  third->loadGreylist();
  EXPECT_EQ(third->greylist(), nullptr);
  EXPECT_FALSE(stdfs::exists(file));
}

// The selection names "/etc" rather than the client's repository root, so it is neither returned
// by GetGreylist nor applied on load.
TEST_F(SelectionTest, AStoredSelectionForAnotherRootIsRefused) {
  auto cl = client();
  cl->saveGreylist(R"({"name":"/etc","next":null,"subtree":null,"scanfolder":true})");
  EXPECT_EQ(cl->GetGreylist(), nullptr);
  cl->loadGreylist();
  EXPECT_EQ(cl->greylist(), nullptr);
}

// Traced: "all" whole gives 100 + 200; "link.bin" is a symbolic link and adds nothing although
// selected; "off" is deselected, dropping 1000; "part" lists keep.bin (10) and "sub" (40), so the
// unlisted drop.bin (20) is left out; top.tmp (7) is excluded; top.txt adds 3.
TEST_F(SelectionTest, SizeCountsSelectedNotExcludedFilesOnly) {
  write("all/a.bin", 100);
  write("all/deep/b.bin", 200);
  write("part/keep.bin", 10);
  write("part/drop.bin", 20);
  write("part/sub/x.bin", 40);
  write("off/c.bin", 1000);
  write("top.tmp", 7);
  write("top.txt", 3);
  stdfs::create_symlink(stdfs::path(repo_()) / "all" / "a.bin", stdfs::path(repo_()) / "link.bin");

  // Root partly selected: all (whole), link.bin (whole, but a link), off
  // (deselected), part (partly: keep.bin and sub), top.tmp and top.txt.
  auto root = std::make_unique<GreyList>(repo_(), false);
  root->SubTreesRoot = node("all", true);
  GreyList* n = root->SubTreesRoot.get();
  n->Next = node("link.bin", true);
  n = n->Next.get();
  n->Next = node("off", false);
  n = n->Next.get();
  n->Next = node("part", false);
  n = n->Next.get();
  n->SubTreesRoot = node("keep.bin", true);
  n->SubTreesRoot->Next = node("sub", true);
  n->Next = node("top.tmp", true);
  n->Next->Next = node("top.txt", true);

  // 100 + 200 + 10 + 40 + 3 = 353.
  const int64_t expected = 100 + 200 + 10 + 40 + 3;  // top.tmp is excluded
  fakedir::Path cursor;
  const int64_t size = getSize(fs::Default(), repo_(), root.get(), cursor,
                               [](std::string_view name) { return name.ends_with(".tmp"); });
  EXPECT_EQ(size, expected);

  // A null selection selects everything, and with nothing excluded the total is 1380; the link is
  // still skipped, since a.bin is counted only once.
  fakedir::Path whole;
  EXPECT_EQ(getSize(fs::Default(), repo_(), nullptr, whole, [](std::string_view) { return false; }),
            100 + 200 + 10 + 20 + 40 + 1000 + 7 + 3);
}

// 1 + 2 + 4 + 16 = 23: only "z" (8) is dropped, while "zz", which sorts after it, and "a", "m" and
// "n" keep the root's whole selection.
TEST_F(SelectionTest, SizeJudgesEntriesOfAWholeFolderByTheirOwnNodeOnly) {
  // The whole root, but "z" deselected: the entries around "z" follow the
  // root's own choice, not the deselected node that comes next in order.
  write("a", 1);
  write("m", 2);
  write("n/inner", 4);
  write("z", 8);
  write("zz", 16);
  auto root = std::make_unique<GreyList>(repo_(), true);
  root->SubTreesRoot = node("z", false);
  fakedir::Path cursor;
  EXPECT_EQ(getSize(fs::Default(), repo_(), root.get(), cursor, [](std::string_view) { return false; }),
            1 + 2 + 4 + 16);
}

}  // namespace
}  // namespace ridover::singleclient
