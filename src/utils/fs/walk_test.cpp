// The walk on every platform: a folder or file swapped for another with the
// same names between its listing and its use is refused, and the other
// tree's content is never read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "utils/fs/filesystem.hpp"
#include "utils/fs/forwarding_fs.hpp"

namespace ridover::fs {
namespace {

namespace stdfs = std::filesystem;

// Passes every call on; a swap armed for a path runs inside the first
// ReadDir or Open of that path, that is after a walk by paths checked the
// name and before the call it checked it for.
class SwappingFileSystem final : public ForwardingFileSystem {
 public:
  void Arm(std::string path, std::function<void()> swap) {
    at_ = std::move(path);
    swap_ = std::move(swap);
  }
  void Fire() {
    if (auto s = std::move(swap_)) {
      swap_ = nullptr;
      s();
    }
  }
  bool Armed() const { return static_cast<bool>(swap_); }

  Result<std::vector<FileStat>> ReadDir(const std::string& d) override {
    if (d == at_) Fire();
    return base_.ReadDir(d);
  }
  Result<File> Open(const std::string& n) override {
    if (n == at_) Fire();
    return base_.Open(n);
  }

 private:
  std::string at_;
  std::function<void()> swap_;
};

class WalkSwapTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::random_device rd;
    dir_ = (stdfs::temp_directory_path() / ("ridover-walk-" + std::to_string(rd()))).string();
    root_ = dir_ + "/root";
    stdfs::create_directories(stdfs::u8path(root_ + "/docs/sub"));
    stdfs::create_directories(stdfs::u8path(dir_ + "/secret/sub"));
    Write(root_ + "/docs/a.txt", "plain");
    Write(root_ + "/docs/sub/c.txt", "plain c");
    Write(dir_ + "/secret/a.txt", "SECRET");
    Write(dir_ + "/secret/sub/c.txt", "SECRET c");
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(stdfs::u8path(dir_), ec);
  }
  static void Write(const std::string& path, const std::string& data) {
    std::ofstream(stdfs::u8path(path), std::ios::binary) << data;
  }
  static std::vector<std::string> Names(const Result<std::vector<FileStat>>& entries) {
    std::vector<std::string> out;
    if (entries) {
      for (const auto& e : *entries) out.push_back(e.Name);
    }
    return out;
  }
  static std::string ReadAll(File& f) {
    std::string out(64, '\0');
    auto n = f.Read(out);
    out.resize(n ? *n : 0);
    return out;
  }
  // docs and secret trade places.
  void SwapFolders() {
    ASSERT_FALSE(Default().Rename(root_ + "/docs", dir_ + "/old"));
    ASSERT_FALSE(Default().Rename(dir_ + "/secret", root_ + "/docs"));
  }
  void SwapFile() { ASSERT_FALSE(Default().Rename(dir_ + "/secret/a.txt", root_ + "/docs/a.txt")); }

  std::string dir_, root_;
};

TEST_F(WalkSwapTest, ANameSwappedForAnotherWithTheSameNamesIsRefused) {
  enum class Step { kListDocs, kOpenFile, kOpenBelowDocs };
  const struct {
    const char* name;
    void (WalkSwapTest::*swap)();  // null: nothing is swapped
    Step step;
  } cases[] = {
      {"nothing swapped: a folder", nullptr, Step::kListDocs},
      {"nothing swapped: a file", nullptr, Step::kOpenFile},
      {"a listed folder swapped for another", &WalkSwapTest::SwapFolders, Step::kListDocs},
      {"a listed file swapped for another", &WalkSwapTest::SwapFile, Step::kOpenFile},
      {"the folder above a listed file swapped for another", &WalkSwapTest::SwapFolders, Step::kOpenBelowDocs},
  };
  for (const bool byPaths : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(byPaths ? "walk by paths, " : "the platform's walk, ") + c.name);
      TearDown();
      SetUp();
      SwappingFileSystem files;
      auto walk = byPaths ? files.NewWalk(root_) : Default().NewWalk(root_);
      const std::string docs = root_ + "/docs", file = docs + "/a.txt";
      ASSERT_EQ(Names(walk->ReadDir(root_)), std::vector<std::string>{"docs"});
      if (c.step != Step::kListDocs) {
        ASSERT_EQ(Names(walk->ReadDir(docs)), (std::vector<std::string>{"a.txt", "sub"}));
      }
      if (c.swap) {
        // A walk by paths meets the swap between its check and its call; the
        // platform's walk does not go through the wrapper and meets it first.
        files.Arm(c.step == Step::kListDocs ? docs : file, [this, &c] { (this->*c.swap)(); });
        if (!byPaths || c.step == Step::kOpenBelowDocs) files.Fire();
      }
      switch (c.step) {
        case Step::kListDocs: {
          auto entries = walk->ReadDir(docs);
          if (!c.swap) {
            EXPECT_EQ(Names(entries), (std::vector<std::string>{"a.txt", "sub"}));
            break;
          }
          ASSERT_FALSE(entries) << "listed " << ::testing::PrintToString(Names(entries));
          EXPECT_EQ(entries.error(), ErrReplaced);
          EXPECT_EQ(walk->Stat(docs).error(), ErrReplaced);
          break;
        }
        case Step::kOpenFile: {
          auto f = walk->Open(file);
          if (!c.swap) {
            ASSERT_TRUE(f) << f.error().Message();
            EXPECT_EQ(ReadAll(*f), "plain");
            ASSERT_TRUE(walk->Listed(file));
            EXPECT_TRUE(walk->Listed(file)->HasIdentity()) << "a listing names each entry's object";
            EXPECT_TRUE(walk->Listed(file)->SameObject(*f->Stat()));
            break;
          }
          ASSERT_FALSE(f) << "opened: " << ReadAll(*f);
          EXPECT_EQ(f.error(), ErrReplaced);
          EXPECT_EQ(walk->Stat(file).error(), ErrReplaced);
          // The snapshot route checks the same identity.
          const auto listed = walk->Listed(file);
          ASSERT_TRUE(listed);
          EXPECT_EQ(OpenListed(file, *listed).error(), ErrReplaced);
          break;
        }
        case Step::kOpenBelowDocs: {
          // A walk that holds the listed folder open may go on inside it; a
          // walk that goes by paths must refuse. Neither reads the other tree.
          auto f = walk->Open(file);
          if (f) {
            EXPECT_EQ(ReadAll(*f), "plain");
          } else {
            EXPECT_EQ(f.error(), ErrReplaced);
          }
          auto sub = walk->ReadDir(docs + "/sub");
          if (!sub) {
            EXPECT_EQ(sub.error(), ErrReplaced);
            break;
          }
          EXPECT_EQ(Names(sub), std::vector<std::string>{"c.txt"});
          auto c2 = walk->Open(docs + "/sub/c.txt");
          if (c2) {
            EXPECT_EQ(ReadAll(*c2), "plain c");
          } else {
            EXPECT_EQ(c2.error(), ErrReplaced);
          }
          break;
        }
      }
      EXPECT_FALSE(files.Armed()) << "the swap never happened";
    }
  }
}

}  // namespace
}  // namespace ridover::fs
