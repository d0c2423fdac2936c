#include "data/exclusions/exclusion.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.hpp"

namespace ridover::exclusions {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ExclusionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::ResetForTest();
    log::SetOutputForTest([this](std::string_view text) { logged_ += text; });
  }
  void TearDown() override { log::ResetForTest(); }
  std::string logged_;
};

TEST(TranslateRegexpTest, EscapesTheThirteenAndWidensStar) {
  struct Case {
    std::string glob, want;
  };
  const Case cases[] = {
      {"*.tmp", R"(^.*\.tmp$)"},
      {"~$*", R"(^~\$.*$)"},
      {"a+b (1).txt", R"(^a\+b \(1\)\.txt$)"},
      {"", "^$"},
      {R"($()+.?[\]^{|})", R"(^\$\(\)\+\.\?\[\\\]\^\{\|\}$)"},
      {"**", "^.*.*$"},
      {"-_=,;:'\"!@#%&<>/~` \t\r", "^-_=,;:'\"!@#%&<>/~` \t\r$"},
      {"café ☃ 𝄞", "^café ☃ 𝄞$"},
      // Each byte that is not UTF-8 is one U+FFFD, a truncated sequence too.
      {"a\xff\xfe" "b\xc3", "^a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD$"},
      {"\xe2\x98" "*", "^\xEF\xBF\xBD\xEF\xBF\xBD.*$"},
      {std::string("a\0b", 3), std::string("^a\0b$", 5)},
  };
  for (const Case& c : cases) EXPECT_EQ(TranslateRegexp(c.glob), c.want) << c.glob;
}

TEST_F(ExclusionTest, PatternTable) {
  struct Case {
    std::vector<std::string> exclusions;
    std::vector<std::string> excluded, kept;
  };
  const Case cases[] = {
      {{"*.tmp\n~$*"}, {"Report.TMP", "~$budget.xlsx", "x.tmp"}, {"tmp", "a.tmp.bak", "~budget.xlsx"}},
      // A leading empty line switches every pattern off.
      {{"\n*.tmp"}, {}, {"x.tmp", ""}},
      // Windows line ends: the carriage return stays in the first pattern.
      {{"*.tmp\r\n*.log"}, {"x.tmp\r", "a.log"}, {"x.tmp"}},
      {{"*.TMP"}, {}, {"X.TMP", "x.tmp"}},
      {{"photo?.jpg"}, {"photo?.jpg"}, {"photo1.jpg", "photo.jpg", "photoo.jpg"}},
      {{"*"}, {"anything", "", ".hidden", "a\nb"}, {}},
      {{}, {}, {"anything", ""}},
      {{"cafe.txt"}, {"Café.txt", "Cafe\xCC\x81.txt", "CAFÉ.TXT"}, {"cafe.txt.bak"}},
      // The whole name must match, whatever line feeds it holds.
      {{"*.tmp"}, {"a\nb.tmp"}, {"a.tmp\nb", "b\na.tmp\nb"}},
      // An empty line after the first matches only an empty name.
      {{"a\n\nb"}, {"a", "b", ""}, {"c", "ab"}},
      // Only the first element of the list counts; lines are not trimmed.
      {{"*.tmp ", "*.log"}, {"x.tmp "}, {"x.tmp", "x.log"}},
      {{"[ab]*"}, {"[ab]c"}, {"a", "b"}},
  };
  Normalizer normalizer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exclusions.empty() ? "<no element>" : c.exclusions.front());
    List list = List::Build(c.exclusions);
    for (const std::string& name : c.excluded) EXPECT_TRUE(IsExcluded(name, normalizer, list)) << name;
    for (const std::string& name : c.kept) EXPECT_FALSE(IsExcluded(name, normalizer, list)) << name;
    for (const auto* names : {&c.excluded, &c.kept}) {
      for (const std::string& name : *names) {
        auto folded = normalizer.Normalize(name);
        ASSERT_TRUE(folded);
        EXPECT_EQ(list.Matches(*folded), list.MatchesOneByOne(*folded)) << name;
      }
    }
  }
}

TEST_F(ExclusionTest, EmptyFirstLineLogsNoExclusions) {
  for (const auto& exclusions : {std::vector<std::string>{}, std::vector<std::string>{""},
                                 std::vector<std::string>{"\n*.tmp"}}) {
    logged_.clear();
    List list = List::Build(exclusions);
    EXPECT_TRUE(list.empty());
    EXPECT_THAT(logged_, HasSubstr(";Parsing exclusions\n"));
    EXPECT_THAT(logged_, HasSubstr(";No exclusions\n"));
  }
  logged_.clear();
  EXPECT_EQ(List::Build({"a\n\nb"}).size(), 3u);
  EXPECT_THAT(logged_, Not(HasSubstr("No exclusions")));
}

TEST_F(ExclusionTest, CompileFailureEmptiesTheWholeList) {
  // Every special character is escaped, so only size can make a pattern fail:
  // one that compiles too large, and one longer than we try to compile.
  std::string tooLarge;
  for (int i = 0; i < 60000; ++i) tooLarge += "a*";
  const std::string tooLong(kMaxPatternBytes + 1, 'a');
  struct Case {
    std::string line, because;
  };
  const Case cases[] = {
      {tooLarge, " > translated to < " + TranslateRegexp(tooLarge) + " > because pattern too large - compile failed\n"},
      {tooLong, " > because pattern too long (262145 bytes)\n"},
  };
  Normalizer normalizer;
  for (const Case& c : cases) {
    logged_.clear();
    List list = List::Build({"*.tmp\n" + c.line + "\n*.log"});
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(IsExcluded("x.tmp", normalizer, list));
    EXPECT_FALSE(IsExcluded("x.log", normalizer, list));
    const std::string head = "9;";
    const std::string message = "Could not compile regexp for exclusions < " + c.line.substr(0, 64);
    EXPECT_NE(logged_.find(head), std::string::npos) << logged_.substr(0, 300);
    EXPECT_NE(logged_.find(message), std::string::npos) << logged_.substr(0, 300);
    EXPECT_NE(logged_.find(c.because), std::string::npos) << logged_.substr(logged_.size() - std::min<size_t>(logged_.size(), 300));
  }
}

TEST_F(ExclusionTest, HostilePatternsRunInLinearTime) {
  // Patterns that take a backtracking matcher exponential time.
  List list = List::Build({"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b\n" + std::string(5000, '*') + "c"});
  ASSERT_EQ(list.size(), 2u);
  for (const std::string& name : {std::string(20000, 'a'), std::string(20000, 'a') + "c"}) {
    EXPECT_EQ(list.Matches(name), name.back() == 'c');
    EXPECT_EQ(list.MatchesOneByOne(name), name.back() == 'c');
  }
}

TEST_F(ExclusionTest, NormalizerFoldsAccentsAndCase) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Résumé.TMP", "resume.tmp"},
      {"Re\xCC\x81sume\xCC\x81.tmp", "resume.tmp"},  // already decomposed
      {"ÀÉÎÕÜÇÑ", "aeioucn"},                        // cedilla and tilde are nonspacing marks too
      {"Straße", "straße"},                          // full lower-casing never maps ß
      {"ΣΑΣ", "σας"},                                // final sigma
      {"ΣΑΣ.txt", "σασ.txt"},                        // not final: a letter follows the dot
      {"İstanbul", "istanbul"},                      // no Turkish tailoring, dot removed as a mark
      {"\xE2\x84\xAA", "k"},                         // KELVIN SIGN
      {"한글", "한글"},                              // Hangul decomposes and recomposes
      {"ﬁle", "ﬁle"},                                // compatibility forms are left alone
      {"", ""},
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  Normalizer normalizer;
  for (const Case& c : cases) {
    auto got = normalizer.Normalize(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST_F(ExclusionTest, NamesThatAreNotUTF8FoldWithReplacementCharactersAndAreTestedLikeAnyOther) {
  // A byte that is not UTF-8 (Latin-1 "\xE9", a lone surrogate, a cut-off
  // sequence, a code point past U+10FFFF) folds to U+FFFD each; the rest of
  // the name folds as usual.
  const std::string fffd = "\xEF\xBF\xBD";
  Normalizer normalizer;
  const struct {
    std::string in, want;
  } cases[] = {
      {"CAF\xE9.TXT", "caf" + fffd + ".txt"},
      {"\xED\xA0\x80.txt", fffd + fffd + fffd + ".txt"},
      {"R\xC3\xA9sum\xC3\xA9\xC3", "resume" + fffd},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
  };
  for (const auto& c : cases) {
    auto got = normalizer.Normalize(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  List nothing;
  const List tmp = List::Build({"*.tmp"});
  logged_.clear();
  EXPECT_FALSE(IsExcluded("caf\xE9.txt", normalizer, nothing)) << "backed up, not left out";
  EXPECT_FALSE(IsExcluded("caf\xE9.txt", normalizer, tmp));
  EXPECT_TRUE(IsExcluded("caf\xE9.TMP", normalizer, tmp)) << "the patterns still apply";
  EXPECT_EQ(logged_, "");
}

TEST(ComposedName, ComposesValidTextAndKeepsOtherBytes) {
  EXPECT_EQ(ComposedName("cafe\xcc\x81.txt"), "caf\xc3\xa9.txt");
  EXPECT_EQ(ComposedName("caf\xc3\xa9.txt"), "caf\xc3\xa9.txt");
  EXPECT_EQ(ComposedName("plain"), "plain");
  EXPECT_EQ(ComposedName("bad\xff" "e\xcc\x81"), "bad\xff" "e\xcc\x81") << "not UTF-8: kept byte for byte";
}

}  // namespace
}  // namespace ridover::exclusions
