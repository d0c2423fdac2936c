/*
 * Tests run the real file system from `Default()` inside a fresh `mkdtemp` folder that each test
 * removes again. `FileSystemTest` checks ReadFile bounds and types, both state-file replacement
 * orders, stale-temporary recognition, folder creation and removal, renames, status of links and
 * the failing steps of CopyFile against real errno values. `WalkTest` builds a tree under "root"
 * beside a "secret" tree of the same shape but different content. It swaps names between listing
 * and use, expecting ErrReplaced or ErrNotWalked rather than secret content. It also checks when
 * an earlier `Listing` stands in for reading a folder again, for both the handle walk and the base
 * class's path walk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include "log/log.hpp"
#include "utils/fs/filesystem.hpp"

namespace ridover::fs {
namespace {

namespace stdfs = std::filesystem;

class FileSystemTest : public ::testing::Test {
 protected:
  // Each test gets its own folder, so tests never see each other's files.
  void SetUp() override {
    char tmpl[] = "/tmp/ridover-filesystem-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  std::string Put(const std::string& name, const std::string& content) const {
    std::ofstream(P(name), std::ios::binary) << content;
    return P(name);
  }
  static std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // `lstat` gives a link's own bits, and the mask drops the type bits so the result compares
  // directly with a permission such as 0600.
  static unsigned Bits(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Sorted because `directory_iterator` gives no fixed order.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  FileSystem& fs_ = Default();
  std::string dir_;
};

TEST_F(FileSystemTest, ReadFileCases) {
  Put("ten", "0123456789");
  Put("empty", "");
  ::mkdir(P("folder").c_str(), 0700);
  // A fifo without a writer shows that ReadFile decides on the type without waiting.
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang here
  struct Case {
    std::string name;
    size_t max;
    std::string want;  // when it succeeds
    Error cause;       // when it fails
  };
  // "ten" with max 10 succeeds because only a size above the bound fails, and max 9 fails.
  // "ten/below" gives ENOTDIR because a regular file stands in the path.
  const Case cases[] = {
      {"ten", 10, "0123456789", {}},
      {"ten", 100, "0123456789", {}},
      {"ten", 9, "", ErrFileTooLarge},
      {"empty", 0, "", {}},
      {"missing", 10, "", Errno(ENOENT)},
      {"ten/below", 10, "", Errno(ENOTDIR)},
      {"folder", 10, "", ErrNotRegular},
      {"fifo", 10, "", ErrNotRegular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " max " + std::to_string(c.max));
    auto got = fs_.ReadFile(P(c.name), c.max);
    if (!c.cause) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), c.cause)) << got.error().Message();
      // Every failure must name the path, whichever step failed.
      EXPECT_NE(got.error().Message().find(P(c.name)), std::string::npos) << got.error().Message();
    }
  }
  // A file larger than one read buffer arrives whole.
  const std::string big(300000, 'b');
  // 300000 bytes take four full 65536-byte reads, one of 37856 and a final read of 0.
  EXPECT_EQ(fs_.ReadFile(Put("big", big), big.size()), big);
}

TEST_F(FileSystemTest, WriteStateFileReplacesWholeInEitherOrder) {
  struct Case {
    ReplaceOrder order;
    uint32_t perm;
    bool existing;
  };
  // Both orders, with and without an old file; the 5000-byte old content is longer than the new,
  // so a partly overwritten file would show.
  const Case cases[] = {
      {ReplaceOrder::kRemoveThenRename, 0600, false}, {ReplaceOrder::kRemoveThenRename, 0644, true},
      {ReplaceOrder::kRenameOnly, 0600, true},        {ReplaceOrder::kRenameOnly, 0640, false},
  };
  for (const auto& c : cases) {
    // Labels a case as order times 10000 plus the perm value, e.g. kRenameOnly with 0640 (416)
    // gives 10416.
    SCOPED_TRACE(static_cast<int>(c.order) * 10000 + c.perm);
    // A fresh empty folder for each case, so `Names()` sees only this case's files.
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    if (c.existing) Put("state", std::string(5000, 'o'));
    ASSERT_FALSE(fs_.WriteStateFile(P("state"), "new content", {c.perm, c.order}));
    EXPECT_EQ(Get(P("state")), "new content");
    // The bits must equal `perm` exactly, with no umask taken off.
    EXPECT_EQ(Bits(P("state")), c.perm);
    EXPECT_EQ(Names(), std::vector<std::string>{"state"});  // no temporary left
  }
}

TEST_F(FileSystemTest, WriteStateFileFailureLeavesTheOldFileAndNoTemporary) {
  Put("state", "old");
  // The target is a folder that is not empty: the rename fails after the
  // temporary was written.
  ::mkdir(P("busy").c_str(), 0700);
  Put("busy/x", "");
  const Error err = fs_.WriteStateFile(P("busy"), "data", {0600, ReplaceOrder::kRenameOnly});
  ASSERT_TRUE(err);
  // The error names the temporary, "busy.tmp" plus its six random characters.
  EXPECT_NE(err.Message().find("rename " + P("busy.tmp")), std::string::npos) << err.Message();
  // The temporary was removed and "state" was never touched.
  EXPECT_EQ(Names(), (std::vector<std::string>{"busy", "state"}));
  // A folder that does not exist fails at the temporary.
  const Error missing = fs_.WriteStateFile(P("none/state"), "data");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(IsNotExist(missing)) << missing.Message();
  // The temporary cannot be created in a missing folder, and the message begins with the
  // unexpanded template.
  EXPECT_EQ(missing.Message().rfind("create " + P("none/state.tmpXXXXXX") + ": ", 0), 0u) << missing.Message();
}

TEST_F(FileSystemTest, StaleTemporariesAreOnlyThoseOfTheFile) {
  // Only "state.tmp" followed by exactly six letters or digits counts: too few, seven, a hyphen
  // and another base name are all ignored.
  for (const char* n : {"state", "state.tmpAb12Cd", "state.tmp000000", "state.tmp", "state.tmp1234567",
                        "state.tmpab-cde", "other.tmpAb12Cd", "xstate.tmpAb12Cd"}) {
    Put(n, "x");
  }
  ::mkdir(P("state.tmpFOLDER").c_str(), 0700);
  auto stale = fs_.StaleTemporaries(P("state"));
  ASSERT_TRUE(stale.has_value());
  // Ascending order puts "000000" before "Ab12Cd" because '0' sorts before 'A'.
  EXPECT_EQ(*stale, (std::vector<std::string>{P("state.tmp000000"), P("state.tmpAb12Cd")}));
  ASSERT_FALSE(fs_.RemoveStaleTemporaries(P("state")));
  EXPECT_EQ(Names(), (std::vector<std::string>{"other.tmpAb12Cd", "state", "state.tmp", "state.tmp1234567",
                                               "state.tmpFOLDER", "state.tmpab-cde", "xstate.tmpAb12Cd"}));
  // A temporary made by the real protocol is recognised.
  auto tmp = fs_.NewTempFile(P("state"), 0600);
  ASSERT_TRUE(tmp.has_value());
  EXPECT_EQ(fs_.StaleTemporaries(P("state")), std::vector<std::string>{(*tmp)->Name()});
}

TEST_F(FileSystemTest, FoldersRemoveAndRename) {
  // A doubled slash and a trailing slash still create a/b/c.
  ASSERT_FALSE(fs_.MkdirAll(P("a//b/c/"), 0700));
  EXPECT_EQ(Bits(P("a/b/c")), 0700u);
  EXPECT_FALSE(fs_.MkdirAll(P("a/b"), 0700));  // existing is fine
  Put("file", "f");
  EXPECT_EQ(fs_.MkdirAll(P("file"), 0700).Message(), "mkdir " + P("file") + ": not a directory");
  // The error names the file that blocks the path, whether it is the target or a parent.
  EXPECT_EQ(fs_.MkdirAll(P("file/sub"), 0700).Message(), "mkdir " + P("file") + ": not a directory");
  EXPECT_TRUE(Is(fs_.Mkdir(P("a"), 0700), Errno(EEXIST)));

  // `unlink` fails on the folder, then `rmdir`'s ENOTEMPTY is what is returned.
  EXPECT_TRUE(Is(fs_.Remove(P("a/b")), Errno(ENOTEMPTY)));
  EXPECT_FALSE(fs_.Remove(P("a/b/c")));  // an empty folder
  EXPECT_FALSE(fs_.Remove(P("file")));
  EXPECT_TRUE(IsNotExist(fs_.Remove(P("file"))));

  Put("from", "moved");
  Put("to", "replaced");
  ASSERT_FALSE(fs_.Rename(P("from"), P("to")));
  EXPECT_EQ(Get(P("to")), "moved");
  // The source already moved away, so the second rename finds nothing.
  EXPECT_TRUE(IsNotExist(fs_.Rename(P("from"), P("to"))));
  EXPECT_FALSE(fs_.SyncFolder(dir_));

  auto st = fs_.Lstat(P("a"));
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->IsDir());
  stdfs::create_symlink(P("a"), P("link"));
  // Lstat sees the link itself and Stat sees the folder it points to.
  EXPECT_TRUE(fs_.Lstat(P("link"))->IsSymlink());
  EXPECT_TRUE(fs_.Stat(P("link"))->IsDir());
}

TEST_F(FileSystemTest, CopyFileCases) {
  Put("src", std::string(200000, 's'));
  ::mkdir(P("folder").c_str(), 0700);
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  Put("dest", "old");
  struct Case {
    std::string src, dst;
    Error cause;  // empty: copied
    CopyStep step;
  };
  // The expected failure steps: a missing source at kSource, a folder as destination at
  // kDestination, and a fifo or a folder as source at kContent.
  const Case cases[] = {
      {"src", "dest", {}, CopyStep::kSource},
      {"src", "new", {}, CopyStep::kSource},
      {"missing", "dest", Errno(ENOENT), CopyStep::kSource},
      {"src", "folder", Errno(EISDIR), CopyStep::kDestination},
      {"fifo", "fromfifo", ErrNotRegular, CopyStep::kContent},
      {"folder", "fromfolder", Errno(EISDIR), CopyStep::kContent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src + " -> " + c.dst);
    // Preset to kSource; only a failing case checks the step.
    CopyStep step = CopyStep::kSource;
    const Error err = fs_.CopyFile(P(c.src), P(c.dst), 0600, &step);
    if (!c.cause) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(Get(P(c.dst)), Get(P(c.src)));
      if (c.dst == "new") EXPECT_EQ(Bits(P(c.dst)), 0600u);
    } else {
      ASSERT_TRUE(Is(err, c.cause)) << err.Message();
      EXPECT_EQ(step, c.step);
    }
  }
  // A source that cannot be opened leaves the destination alone.
  EXPECT_EQ(Get(P("dest")), Get(P("src")));
}

}  // namespace
}  // namespace ridover::fs

namespace ridover::fs {
namespace {

namespace stdfs = std::filesystem;

// A walk reads only what it listed: a name that leads elsewhere after its
// listing is refused, whatever took its place.
class WalkTest : public ::testing::Test {
 protected:
  // "secret" mirrors the paths below docs with other content, so a walk that follows a swapped
  // name would read "SECRET".
  void SetUp() override {
    char tmpl[] = "/tmp/ridover-walk-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/root";
    stdfs::create_directories(root_ + "/docs/sub");
    stdfs::create_directories(dir_ + "/secret/sub");
    std::ofstream(root_ + "/docs/a.txt") << "plain";
    std::ofstream(root_ + "/docs/sub/c.txt") << "plain c";
    std::ofstream(dir_ + "/secret/a.txt") << "SECRET";
    std::ofstream(dir_ + "/secret/sub/c.txt") << "SECRET c";
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  static std::vector<std::string> Names(const Result<std::vector<FileStat>>& entries) {
    std::vector<std::string> out;
    if (entries) {
      for (const auto& e : *entries) out.push_back(e.Name);
    }
    return out;
  }
  // A single read of at most 64 bytes, enough for the short files of these tests.
  static std::string ReadAll(File& f) {
    std::string out(64, '\0');
    auto n = f.Read(out);
    out.resize(n ? *n : 0);
    return out;
  }
  std::string dir_, root_;
};

TEST_F(WalkTest, WhatIsListedIsWhatIsRead) {
  auto walk = Default().NewWalk(root_);
  EXPECT_EQ(Names(walk->ReadDir(root_)), std::vector<std::string>{"docs"});
  EXPECT_EQ(Names(walk->ReadDir(root_ + "/docs")), (std::vector<std::string>{"a.txt", "sub"}));
  auto st = walk->Stat(root_ + "/docs/a.txt");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Size, 5);
  auto f = walk->Open(root_ + "/docs/a.txt");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(ReadAll(*f), "plain");
  ASSERT_TRUE(walk->Listed(root_ + "/docs/a.txt"));
  EXPECT_TRUE(walk->Listed(root_ + "/docs/a.txt")->SameObject(*f->Stat()));
  // Listing a folder keeps its ancestors' listings only.
  EXPECT_EQ(Names(walk->ReadDir(root_ + "/docs/sub")), std::vector<std::string>{"c.txt"});
  EXPECT_TRUE(walk->Open(root_ + "/docs/a.txt"));
  EXPECT_EQ(Names(walk->ReadDir(root_)), std::vector<std::string>{"docs"});
  EXPECT_EQ(walk->Open(root_ + "/docs/a.txt").error(), ErrNotWalked) << "docs' listing went with the new root listing";
  // Nothing outside the listings.
  EXPECT_EQ(walk->ReadDir(dir_ + "/secret").error(), ErrNotWalked);
  // The ".." path is not an entry of a kept listing, so it is refused by its name alone.
  EXPECT_EQ(walk->Open(root_ + "/docs/../../secret/a.txt").error(), ErrNotWalked);
  EXPECT_EQ(walk->Stat(dir_ + "/secret/a.txt").error(), ErrNotWalked);
  // An entry of a kept listing that came after it is only looked at, never followed.
  EXPECT_TRUE(IsNotExist(walk->Stat(root_ + "/nothing").error()));
}

TEST_F(WalkTest, ANameSwappedAfterItsListingIsRefused) {
  struct Case {
    const char* name;
    std::function<void()> swap;
    std::string folderPath;  // below the root: listed after the swap, when the swap is of a folder
    std::string filePath;    // below the root: opened after the swap
  };
  // The paths change with each case's fresh folder.
  const auto docs = [this] { return root_ + "/docs"; };
  // Folder cases swap docs for a link to secret or for secret itself; file cases swap a.txt for a
  // link or for the secret file.
  const Case cases[] = {
      {"folder becomes a link", [&] {
         stdfs::rename(docs(), dir_ + "/old");
         stdfs::create_directory_symlink(dir_ + "/secret", docs());
       }, "/docs", ""},
      {"folder becomes another folder", [&] {
         stdfs::rename(docs(), dir_ + "/old");
         stdfs::rename(dir_ + "/secret", docs());
       }, "/docs", ""},
      {"file becomes a link", [&] {
         stdfs::remove(docs() + "/a.txt");
         stdfs::create_symlink(dir_ + "/secret/a.txt", docs() + "/a.txt");
       }, "", "/docs/a.txt"},
      {"file becomes another file", [&] {
         stdfs::rename(dir_ + "/secret/a.txt", docs() + "/a.txt");
       }, "", "/docs/a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls TearDown and SetUp directly, so each case starts from the untouched tree.
    TearDown();
    SetUp();
    auto walk = Default().NewWalk(root_);
    ASSERT_TRUE(walk->ReadDir(root_));
    // A file case lists docs before the swap so a.txt is an entry of a kept listing.
    if (!c.filePath.empty()) ASSERT_TRUE(walk->ReadDir(docs()));
    c.swap();
    if (!c.folderPath.empty()) {
      const std::string folder = root_ + c.folderPath;
      auto entries = walk->ReadDir(folder);
      ASSERT_FALSE(entries) << "listed " << ::testing::PrintToString(Names(entries));
      EXPECT_EQ(entries.error(), ErrReplaced);
      EXPECT_EQ(walk->Stat(folder).error(), ErrReplaced);
    } else {
      const std::string file = root_ + c.filePath;
      auto f = walk->Open(file);
      ASSERT_FALSE(f) << "opened: " << ReadAll(*f);
      EXPECT_EQ(f.error(), ErrReplaced);
      EXPECT_EQ(walk->Stat(file).error(), ErrReplaced);
      // The snapshot route checks the same identity.
      const auto listed = walk->Listed(file);
      ASSERT_TRUE(listed);
      // `OpenListed`, given the listed record, refuses the swapped name just as the walk does.
      EXPECT_EQ(OpenListed(file, *listed).error(), ErrReplaced);
      EXPECT_TRUE(Open(file)) << "the plain open follows the link: the walk is what refuses it";
    }
  }
}

// The handle walk holds docs open, so docs/sub is read inside the original folder and gives "plain
// c", not "SECRET c".
TEST_F(WalkTest, AFolderAboveTheOneBeingWalkedSwappedForALinkChangesNothing) {
  auto walk = Default().NewWalk(root_);
  ASSERT_TRUE(walk->ReadDir(root_));
  ASSERT_TRUE(walk->ReadDir(root_ + "/docs"));
  // docs moves away and a link to a folder of the same shape takes its name:
  // the walk goes on inside the folder it holds open.
  stdfs::rename(root_ + "/docs", dir_ + "/old");
  stdfs::create_directory_symlink(dir_ + "/secret", root_ + "/docs");
  EXPECT_EQ(Names(walk->ReadDir(root_ + "/docs/sub")), std::vector<std::string>{"c.txt"});
  auto f = walk->Open(root_ + "/docs/sub/c.txt");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(ReadAll(*f), "plain c");
}

// A listing made before the walk reached a folder stands in for listing it
// again only while the folder is the object listed, with the same time.
TEST_F(WalkTest, AnEarlierListingServesOnlyAnUnchangedFolder) {
  // The second walk calls the base class's `NewWalk` explicitly, so it runs the path-based default
  // instead of the platform override.
  const struct {
    const char* name;
    std::function<std::unique_ptr<Walk>(const std::string&)> walk;
  } walks[] = {
      {"by handles", [](const std::string& r) { return Default().NewWalk(r); }},
      {"by paths", [](const std::string& r) { return Default().FileSystem::NewWalk(r); }},
  };
  // The earlier listing names an entry the folder has not, so that taking it
  // shows in what the walk answers.
  auto earlierOf = [](const std::string& folder, const std::function<void(FileStat&)>& change) {
    auto st = Default().Lstat(folder);
    EXPECT_TRUE(st);
    Listing l{*st, {{.Name = "kept-listing", .Size = 1}}};
    change(l.folder);
    return l;
  };
  const struct {
    const char* name;
    std::function<void(FileStat&)> change;
    bool taken;
  } cases[] = {
      {"unchanged", [](FileStat&) {}, true},
      {"changed since", [](FileStat& f) { f.ModTime -= std::chrono::seconds(1); }, false},
      {"another folder", [](FileStat& f) { f.Index += 1; }, false},
  };
  for (const auto& w : walks) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(w.name) + ", " + c.name);
      auto walk = w.walk(root_);
      const std::vector<std::string> rootNames = Names(walk->ReadDir(root_, earlierOf(root_, c.change)));
      EXPECT_EQ(rootNames, c.taken ? std::vector<std::string>{"kept-listing"} : std::vector<std::string>{"docs"});
      // Lists root again without an earlier listing, because a taken listing holds only
      // "kept-listing" and docs would not be an entry of it.
      ASSERT_TRUE(walk->ReadDir(root_));
      const std::string docs = root_ + "/docs";
      const std::vector<std::string> names = Names(walk->ReadDir(docs, earlierOf(docs, c.change)));
      EXPECT_EQ(names, c.taken ? std::vector<std::string>{"kept-listing"} : (std::vector<std::string>{"a.txt", "sub"}));
      // What was taken is what the walk keeps and checks against.
      EXPECT_EQ(walk->Listed(docs + "/kept-listing").has_value(), c.taken);
      EXPECT_EQ(walk->Listed(docs + "/a.txt").has_value(), !c.taken);
    }
  }
  // A folder swapped for another after the earlier listing is still refused.
  auto walk = Default().NewWalk(root_);
  ASSERT_TRUE(walk->ReadDir(root_));
  // The earlier listing is taken from the old docs, then secret takes its name, so its identity no
  // longer matches and the walk fails instead of listing the new folder.
  Listing earlier = earlierOf(root_ + "/docs", [](FileStat&) {});
  stdfs::rename(root_ + "/docs", dir_ + "/old");
  stdfs::rename(dir_ + "/secret", root_ + "/docs");
  EXPECT_EQ(walk->ReadDir(root_ + "/docs", earlier).error(), ErrReplaced);
}

}  // namespace
}  // namespace ridover::fs
