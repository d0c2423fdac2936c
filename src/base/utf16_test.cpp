/*
 * Tests both conversions: well-formed text in both directions, lone or misordered surrogates
 * surviving a round trip, and byte sequences that the decoder must refuse.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/utf16.hpp"

namespace ridover {
namespace {

TEST(UTF16, WellFormedTextRoundTrips) {
  struct Case {
    std::string utf8;
    std::u16string units;
  } cases[] = {
      {"", u""},
      {"plain.txt", u"plain.txt"},
      {"caf\xC3\xA9 \xE2\x82\xAC", u"caf\u00E9 \u20AC"},
      {"\xF0\x9F\x98\x80.bin", u"\U0001F600.bin"},  // one code point, two units
      {"\xEF\xBF\xBF", u"\uFFFF"},
  };
  // Each case is checked in both directions, so the empty text and U+FFFF must round-trip as
  // exactly as the multi-byte ones.
  for (const Case& c : cases) {
    EXPECT_EQ(UTF16ToUTF8(c.units), c.utf8);
    const auto back = UTF8ToUTF16(c.utf8);
    ASSERT_TRUE(back.has_value()) << c.utf8;
    EXPECT_EQ(*back, c.units) << c.utf8;
  }
}

TEST(UTF16, UnpairedSurrogatesSurviveBothWays) {
  // Two highs, or a low before a high, form no pair, so each unit is encoded on its own.
  const std::u16string names[] = {
      std::u16string(u"a") + char16_t(0xD800) + u"b",  // high without low
      std::u16string(u"a") + char16_t(0xDC01),         // low without high
      std::u16string(1, char16_t(0xDBFF)) + std::u16string(1, char16_t(0xDBFF)),  // two highs
      std::u16string(1, char16_t(0xDC00)) + std::u16string(1, char16_t(0xD800)),  // reversed pair
  };
  for (const std::u16string& units : names) {
    const std::string text = UTF16ToUTF8(units);
    // Every lone surrogate encodes with lead byte ED, and the replacement character (EF BF BD)
    // must never appear in its place.
    EXPECT_NE(text.find('\xED'), std::string::npos);  // kept, not replaced by U+FFFD
    EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos);
    const auto back = UTF8ToUTF16(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, units);
  }
  // The high surrogate alone is its three-byte form.
  EXPECT_EQ(UTF16ToUTF8(std::u16string(1, char16_t(0xD800))), "\xED\xA0\x80");
}

// Covers a bad lead byte, a stray continuation byte, overlong two- and three-byte forms, a value
// past U+10FFFF and two sequences cut short.
TEST(UTF16, BytesThatFormNoSequenceAreRefused) {
  for (const std::string bad : {"\xFF", "a\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xF4\x90\x80\x80", "\xE2\x82",
                                "\xF0\x9F\x98"}) {
    EXPECT_FALSE(UTF8ToUTF16(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace ridover
