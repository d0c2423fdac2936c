/*
 * Checks the query decoder, the field parser and the UTF-8 check against small fixed inputs.
 */
#include "deamons/vadadodi/forms.hpp"

#include <gtest/gtest.h>

namespace ridover::vadadodi {
namespace {

TEST(FormsTest, QueryUnescape) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"a+b%20c", "a b c"},
      {"%2Fdata%2F", "/data/"},
      {"%e2%82%AC", "\xE2\x82\xAC"},
      {"100%", std::nullopt},
      {"%4", std::nullopt},
      {"%zz", std::nullopt},
      {"%%41", std::nullopt},
      {"", ""},
  };
  // Each case prints its input when it fails. "%%41" is refused because the first '%' is followed
  // by '%', not a hex digit. "" decodes to "" rather than to nothing.
  for (const auto& c : cases) EXPECT_EQ(QueryUnescape(c.in), c.want) << c.in;
}

TEST(FormsTest, ParseQueryKeepsTheFirstValueAndRefusesABadEscape) {
  // Covers a repeated name, '+' and an escape in a value, a name with no '=' (read as empty) and
  // an empty name.
  auto f = ParseQuery("id=1&id=2&path=%2Fa+b&flag&=x");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Get("id"), "1");
  EXPECT_EQ(f->Get("path"), "/a b");
  EXPECT_EQ(f->Get("flag"), "");
  EXPECT_EQ(f->Get("missing"), "");
  EXPECT_FALSE(ParseQuery("id=1&path=%G0").has_value());
  // Names are decoded too, so a lone '%' on the name side refuses the query.
  EXPECT_FALSE(ParseQuery("%=1").has_value());
}

TEST(FormsTest, DecodeAgainEmptiesWhatItCannotDecode) {
  EXPECT_EQ(DecodeAgain("C%3A%2FData"), "C:/Data");
  EXPECT_EQ(DecodeAgain("50%"), "");
}

TEST(FormsTest, ValidUTF8) {
  EXPECT_TRUE(ValidUTF8("plain"));
  EXPECT_TRUE(ValidUTF8("\xC3\xA9\xF0\x9F\x98\x80"));
  EXPECT_FALSE(ValidUTF8("\xC3"));          // cut short
  EXPECT_FALSE(ValidUTF8("\xC0\xAF"));      // overlong "/"
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(ValidUTF8("\xFF"));
}

}  // namespace
}  // namespace ridover::vadadodi
