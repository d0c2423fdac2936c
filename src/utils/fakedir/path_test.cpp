/*
 * Table tests pin down the lexical rules of Clean, Join and Parent and the walk cursor built on
 * them. Windows-style texts throughout show that only "/" separates elements and that a backslash
 * passes through unchanged. Each table loop names the failing input with the mismatch.
 */
#include "utils/fakedir/path.hpp"

#include <gtest/gtest.h>

namespace ridover::fakedir {
namespace {

TEST(Clean, Rules) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b///c", "a/b/c"},
      {"a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/b/", "a/b"},
      {"//", "/"},
      {"/../a", "/a"},        // nothing above the root
      {"../../a", "../../a"},  // a relative path keeps its leading climbs
      {"a/../..", ".."},
      {"a/..", "."},
      {"./", "."},
      // A backslash is an ordinary character: the Windows part stays as it is.
      {"C:\\data/./b/../c", "C:\\data/c"},
      {"C:\\/Users//me", "C:\\/Users/me"},
      {"C:\\data\\..", "C:\\data\\.."},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << "Clean(" << c.in << ")";
}

TEST(Join, NonEmptyPartsJoinedAndCleaned) {
  EXPECT_EQ(Join({"C:\\data", "b"}), "C:\\data/b");
  // The backslash of "C:\\" is an ordinary character, so the join still puts a "/" after it.
  EXPECT_EQ(Join({"C:\\", "Users", "me"}), "C:\\/Users/me");
  EXPECT_EQ(Join({"", "a", "", "b/"}), "a/b");
  EXPECT_EQ(Join({"a", "../.."}), "..");
  EXPECT_EQ(Join({"/", "x"}), "/x");
  EXPECT_EQ(Join({"a", "."}), "a");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({}), "");
}

// Parent keeps the last "/" before cleaning: in "a//b" that "/" is at index 2, so "a//" is cleaned
// to "a", and "/a" keeps its root.
TEST(Parent, EverythingBeforeTheLastSlash) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"C:\\data/b", "C:\\data"},
      {"C:\\data", "."},  // no "/" at all
      {"a", "."},
      {"", "."},
      {"/a", "/"},
      {"/", "/"},
      {"a/b/c", "a/b"},
      {"a//b", "a"},
      {"a/b/", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parent(c.in), c.want) << "Parent(" << c.in << ")";
}

TEST(Path, CursorWalksDownAndUp) {
  Path p;
  p.Chdir("C:\\data");
  EXPECT_EQ(p.Val(), "C:\\data");
  p.Down("b");
  EXPECT_EQ(p.Val(), "C:\\data/b");
  p.Down("c d");
  EXPECT_EQ(p.Val(), "C:\\data/b/c d");
  p.Up();
  EXPECT_EQ(p.Val(), "C:\\data/b");
  p.Up();
  EXPECT_EQ(p.Val(), "C:\\data");
  p.Up();
  // "C:\\data" holds no "/", so its parent is ".".
  EXPECT_EQ(p.Val(), ".");

  Path root("C:\\");
  root.Down("Users");
  EXPECT_EQ(root.Val(), "C:\\/Users");
  root.Up();
  // The last "/" comes right after "C:\\" and Parent keeps it, so "C:\\/" cleans back to the drive
  // text.
  EXPECT_EQ(root.Val(), "C:\\");
  // Descending into "" leaves the cursor where it is.
  root.Down("");
  EXPECT_EQ(root.Val(), "C:\\");
}

}  // namespace
}  // namespace ridover::fakedir
