/*
 * Tests BlockStore and the restore path. The BlockStore cases check that content is stored only
 * under its own key, that GetRecent serves the newest blocks from memory, that a block already on
 * the disk is forced once before a version names it, and which keys are valid. CheckRelativePath
 * is checked against a table of paths. The RestoreTest fixture opens a Store and a BlockStore in a
 * temporary folder and adds file versions to repository r1; the last three tests restore these and
 * compare the result on disk.
 */
#include "tools/refserver/restore.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tools/refserver/block_store.hpp"
#include "tools/refserver/test_util.hpp"
#include "utils/hash/murmur3/murmur3.hpp"

namespace ridover::refserver {
namespace {

namespace fs = std::filesystem;
using testing::Slurp;
using testing::TempDir;

// Views the string's bytes without copying; the span is valid only while s lives.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(BlockStoreTest, StoresOnlyContentThatMatchesItsKey) {
  TempDir dir;
  BlockStore blocks(dir.path() / "blocks");
  const std::string content = "hello, block";
  const std::string key = KeyOf(bytes(content));
  ASSERT_TRUE(ValidBlockKey(key));

  // A Put whose content does not hash to the key is refused and leaves nothing stored.
  EXPECT_EQ(blocks.Put(key, bytes("other content")), errWrongHash);
  EXPECT_FALSE(blocks.Has(key));
  ASSERT_FALSE(blocks.Put(key, bytes(content)));
  EXPECT_TRUE(blocks.Has(key));
  EXPECT_EQ(*blocks.Get(key), content);
  // Blocks are filed under a folder named by the first two characters of the key.
  EXPECT_EQ(blocks.PathOf(key), dir.path() / "blocks" / key.substr(0, 2) / key);
}

// A file version's check reads its blocks back just after they were written:
// the last ones come from memory. A restore reads what the disk holds.
TEST(BlockStoreTest, TheLastBlocksWrittenAreReadBackFromMemory) {
  TempDir dir;
  BlockStore blocks(dir.path() / "blocks");
  constexpr size_t kBlock = 1 << 20;
  // kHeld + 1 blocks of 1 MiB are written, and the test expects exactly the first one to be pushed
  // out of memory.
  constexpr size_t kHeld = BlockStore::kRecentBytes / kBlock;
  std::vector<std::string> keys, contents;
  for (size_t i = 0; i <= kHeld; ++i) {
    // Each block is filled with a different letter, so every key differs.
    contents.push_back(std::string(kBlock, char('a' + i)));
    keys.push_back(KeyOf(bytes(contents.back())));
    ASSERT_FALSE(blocks.Put(keys.back(), bytes(contents.back())));
  }
  // Damaged behind the store's back.
  for (const auto& k : keys) testing::WriteText(blocks.PathOf(k), "XXXX");
  // Every file on the disk now holds "XXXX"; GetRecent returns that only for a block no longer
  // held in memory.
  EXPECT_EQ(*blocks.GetRecent(keys[0]), "XXXX") << "the oldest block has left the memory";
  for (size_t i = 1; i <= kHeld; ++i) EXPECT_TRUE(*blocks.GetRecent(keys[i]) == contents[i]) << i;
  // Get reads the disk even for a block GetRecent still holds.
  EXPECT_EQ(*blocks.Get(keys[kHeld]), "XXXX");
}

// A run killed after it wrote a block, before any version named it, leaves
// the block on the disk unforced. The next run finds it there (sent again, it
// is not written again) and forces it, and the folders that name it, before
// the first version that names it is recorded; only once.
TEST(BlockStoreTest, ABlockFoundOnTheDiskIsForcedBeforeAVersionNamesIt) {
  TempDir dir;
  const fs::path root = dir.path() / "blocks";
  const std::string before = "written before the kill", after = "written after the restart";
  const std::string old = KeyOf(bytes(before)), fresh = KeyOf(bytes(after));
  // A first store writes the block with no callback, standing for the run that was killed.
  ASSERT_FALSE(BlockStore(root).Put(old, bytes(before)));

  std::vector<fs::path> forced;
  // The callback records each path the store forces; its bool argument is ignored here.
  BlockStore blocks(root, [&](const fs::path& p, bool) -> Error {
    forced.push_back(p);
    return {};
  });
  // The block is already on the disk, so this Put finds it rather than writing it.
  ASSERT_FALSE(blocks.Put(old, bytes(before)));
  ASSERT_FALSE(blocks.MakeDurable({old}));
  // Forcing covers the block file, its two-character folder, the blocks root and the folder above
  // the root.
  EXPECT_EQ(std::set<fs::path>(forced.begin(), forced.end()),
            (std::set<fs::path>{blocks.PathOf(old), blocks.PathOf(old).parent_path(), root, dir.path()}));

  forced.clear();
  ASSERT_FALSE(blocks.Put(fresh, bytes(after)));
  // fresh is named twice yet forced once, and old, forced in the first round, is not forced at
  // all.
  ASSERT_FALSE(blocks.MakeDurable({old, fresh, fresh}));
  EXPECT_EQ(std::count(forced.begin(), forced.end(), blocks.PathOf(fresh)), 1);
  EXPECT_EQ(std::count(forced.begin(), forced.end(), blocks.PathOf(old)), 0) << "forced again";
}

TEST(BlockStoreTest, KeysMustBeSixtyFourLowercaseHexDigits) {
  struct Case {
    std::string key;
    bool valid;
  } cases[] = {
      {std::string(64, 'a'), true},
      {std::string(64, '0'), true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(64, 'A'), false},
      {"../" + std::string(61, 'a'), false},
      {std::string(62, 'a') + "/x", false},
      {"", false},
  };
  TempDir dir;
  BlockStore blocks(dir.path());
  for (const auto& c : cases) {
    EXPECT_EQ(ValidBlockKey(c.key), c.valid) << c.key;
    // Invalid keys are refused by both Put and Get with errBadKey, so a key carrying "../" or "/"
    // never becomes a path.
    if (!c.valid) {
      EXPECT_EQ(blocks.Put(c.key, bytes("x")), errBadKey) << c.key;
      EXPECT_EQ(blocks.Get(c.key).error(), errBadKey) << c.key;
    }
  }
}

TEST(RestorePathTest, OnlyPlainRelativePathsPass) {
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"a.txt", true},
      {"a/b/c.txt", true},
      {"..a/b..", true},
      {"a\\..\\b", true},  // one name on this system, not a climb
      {"", false},
      {"/etc/passwd", false},
      {"../x", false},
      {"a/../../x", false},
      {"a/..", false},
      {"./a", false},
      {"a//b", false},
      {"a/", false},
      {std::string("a\0b", 3), false},
  };
  // !CheckRelativePath(...) is true when no error comes back, that is, when the path passed.
  for (const auto& c : cases) EXPECT_EQ(!CheckRelativePath(c.path), c.ok) << c.path;
}

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test starts with a fresh database and a repository r1 owned by a new account.
    auto s = Store::Open(dir_.path() / "db.sqlite");
    ASSERT_TRUE(s.has_value());
    store_ = std::move(*s);
    auto id = store_->CreateAccount("alice", "h", "{}");
    ASSERT_FALSE(store_->CreateRepository("r1", *id, "docs"));
  }

  // Stores `content` cut into blocks of `blockSize` and records it at `path`.
  void addFile(const std::string& path, const std::string& content, size_t blockSize) {
    std::vector<std::string> keys;
    auto h = murmur3::New128();
    // Cuts content into blockSize pieces, the last one possibly shorter. Empty content yields no
    // blocks, and the hash fed piece by piece equals the whole-content hash that restore
    // recomputes.
    for (size_t off = 0; off < content.size(); off += blockSize) {
      std::string part = content.substr(off, blockSize);
      std::string key = KeyOf(bytes(part));
      ASSERT_FALSE(blocks_.Put(key, bytes(part)));
      keys.push_back(key);
      h->Write(part);
    }
    // The version records the full size and hash, which Restore later compares with the rebuilt
    // file.
    ASSERT_TRUE(store_->AddVersion("r1", path, EntryKind::kFile, content.size(), h->SumStr(), keys).has_value());
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
  // Declared after dir_, so dir_.path() is ready when blocks_ is built, since members are
  // initialized in declaration order.
  BlockStore blocks_{dir_.path() / "blocks"};
};

TEST_F(RestoreTest, RebuildsNewestVersionsByteForByte) {
  std::string big;
  // 1000 bytes in 64-byte blocks gives 15 full blocks and one of 40 bytes.
  for (int i = 0; i < 1000; ++i) big += static_cast<char>(i * 7 + 3);
  addFile("a/old.txt", "first", 4);
  addFile("a/old.txt", big, 64);  // the newer version wins
  addFile("empty.bin", "", 4);
  addFile("gone.txt", "bye", 4);
  // gone.txt is removed from the branch, so Latest no longer lists it and it must not be restored.
  ASSERT_TRUE(store_->RemoveBranch("r1", "gone.txt").has_value());
  ASSERT_TRUE(store_->AddVersion("r1", "folder/inner", EntryKind::kFolder, 0, "", {}).has_value());

  fs::path out = dir_.path() / "out";
  auto report = Restore(*store_, blocks_, "r1", out);
  ASSERT_TRUE(report.has_value()) << report.error().Message();
  EXPECT_TRUE(report->errors.empty()) << report->errors.front();
  // The two files are old.txt and empty.bin. bytes equals big.size() because the empty file adds 0
  // and the older "first" version is not restored.
  EXPECT_EQ(report->files, 2);
  EXPECT_EQ(report->folders, 1);
  EXPECT_EQ(report->bytes, big.size());
  EXPECT_EQ(Slurp(out / "a" / "old.txt"), big);
  EXPECT_TRUE(fs::exists(out / "empty.bin"));
  EXPECT_EQ(fs::file_size(out / "empty.bin"), 0u);
  EXPECT_FALSE(fs::exists(out / "gone.txt"));
  EXPECT_TRUE(fs::is_directory(out / "folder" / "inner"));
}

TEST_F(RestoreTest, CorruptBlocksAndWrongHashesAreNotRestored) {
  addFile("bad-block.txt", "abcdefgh", 4);
  addFile("good.txt", "fine", 4);
  // Damage one stored block behind the store's back.
  auto versions = store_->Latest("r1");
  const std::string key = versions->front().blocks.front();
  // Overwrites the first block of the first version Latest lists, so re-keying it in restoreFile
  // fails.
  testing::WriteText(blocks_.PathOf(key), "XXXX");
  // A version whose recorded hash does not fit its blocks.
  std::string k = KeyOf(bytes("zz"));
  ASSERT_FALSE(blocks_.Put(k, bytes("zz")));
  // The block itself is sound; only the recorded hash differs from what the rebuild computes.
  ASSERT_TRUE(store_->AddVersion("r1", "bad-hash.txt", EntryKind::kFile, 2, std::string(32, '0'), {k}).has_value());

  fs::path out = dir_.path() / "out";
  auto report = Restore(*store_, blocks_, "r1", out);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->files, 1);
  // Two failures, in the order Latest lists them; good.txt is still restored.
  ASSERT_EQ(report->errors.size(), 2u);
  EXPECT_NE(report->errors[0].find("bad-block.txt"), std::string::npos);
  EXPECT_NE(report->errors[0].find("does not match its key"), std::string::npos);
  EXPECT_NE(report->errors[1].find("bad-hash.txt"), std::string::npos);
  EXPECT_FALSE(fs::exists(out / "bad-block.txt"));
  EXPECT_FALSE(fs::exists(out / "bad-hash.txt"));
  EXPECT_EQ(Slurp(out / "good.txt"), "fine");
  // No temporary file is left behind.
  int entries = 0;
  // Only good.txt is left, because the failed files' .restoring-N temporaries were unlinked.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(out)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(RestoreTest, HostilePathsStayOutside) {
  fs::path out = dir_.path() / "out";
  fs::create_directories(out);
  fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  // A link planted in the target must not carry the restore elsewhere.
  fs::create_directory_symlink(outside, out / "link");

  // Four hostile paths. Three fail CheckRelativePath (a climb, an absolute path, a NUL byte), and
  // link/through.txt fails when openFolders refuses to follow the link.
  addFile("../escape.txt", "x", 4);
  addFile("/abs.txt", "x", 4);
  addFile("link/through.txt", "x", 4);
  addFile(std::string("nul\0.txt", 8), "x", 4);
  auto report = Restore(*store_, blocks_, "r1", out);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->files, 0);
  // Each entry yields one error line, and none is restored.
  EXPECT_EQ(report->errors.size(), 4u);
  EXPECT_FALSE(fs::exists(dir_.path() / "escape.txt"));
  // Checked by content, so an unrelated /abs.txt already on the machine does not fail the test.
  EXPECT_FALSE(fs::exists("/abs.txt") && Slurp("/abs.txt") == "x");
  // Nothing reached the folder the link points at.
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace ridover::refserver
