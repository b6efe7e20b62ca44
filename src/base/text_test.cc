/*
 * Tests the text helpers against fixed inputs. These cover Unicode white space next to
 * look-alikes, upper-casing across scripts, folded and ASCII-only comparison, cutting UTF-8 at a
 * byte limit, and digit grouping. Each case also checks how invalid bytes pass through.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace zevu {
namespace {

TEST(Text, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n a b \v\f", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // NBSP, ideographic space
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},  // zero-width space is not white space
      {"\xFF x \xFF", "\xFF x \xFF"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(Text, ToUpperMapsSingleCharacters) {
  EXPECT_EQ(toUpper("abc xyz"), "ABC XYZ");
  // ß has no single-character capital, so it stays as it is.
  EXPECT_EQ(toUpper("ßàÿ"), "ßÀŸ");
  EXPECT_EQ(toUpper("λ ω ς я"), "Λ Ω Σ Я");
  // Two bytes become one, so the output is shorter than the input.
  EXPECT_EQ(toUpper("\xC4\xB1"), "I");  // dotless i
  EXPECT_EQ(toUpper("a\xFFz"), "A\xFFZ");
}

TEST(Text, EqualFold) {
  EXPECT_TRUE(equalFold("claim_status", "CLAIM_STATUS"));
  EXPECT_TRUE(equalFold("Answer", "aNSWER"));
  EXPECT_TRUE(equalFold("\xE2\x84\xAA", "k"));  // Kelvin sign
  EXPECT_FALSE(equalFold("answer", "answers"));
  // Invalid bytes match only themselves, so two different ones differ.
  EXPECT_FALSE(equalFold("a\xFF", "a\xFE"));
  EXPECT_TRUE(equalFold("λ", "Λ"));
}

TEST(Text, AsciiCaseLeavesEverythingButAsciiLettersAlone) {
  EXPECT_EQ(asciiLower("Content-TYPE \xC3\x84 @[`{"), "content-type \xC3\x84 @[`{");
  EXPECT_TRUE(equalsIgnoreCase("Content-Length", "content-LENGTH"));
  // A protocol name is never matched by Unicode folding: the Kelvin sign is not a "k".
  EXPECT_FALSE(
      equalsIgnoreCase("\xE2\x84\xAA"
                       "eep-alive",
                       "keep-alive"));
  EXPECT_FALSE(equalsIgnoreCase("host", "hosts"));
  // These differ only by 0x20, but neither is a letter, so they must not match.
  EXPECT_FALSE(equalsIgnoreCase("@", "`"));
}

TEST(Utf8PrefixTest, CutsAtCharactersAndReplacesInvalidBytes) {
  const struct {
    std::string bytes;
    std::size_t limit;
    std::string text;
    std::size_t consumed;
  } cases[] = {
      {"abc", 10, "abc", 3},
      {"ab\xCE\xBB", 3, "ab", 2},
      {"a\xFF"
       "b",
       10,
       "a\xEF\xBF\xBD"
       "b",
       3},
      {"a\xFF", 3, "a", 1},
      {"\xCE", 10, "\xEF\xBF\xBD", 1},
  };
  for (const auto& c : cases) {
    std::size_t consumed = 0;
    EXPECT_EQ(utf8Prefix(c.bytes, c.limit, &consumed), c.text) << c.bytes;
    EXPECT_EQ(consumed, c.consumed) << c.bytes;
  }
}

TEST(Text, GroupedDigits) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {199900, "199,900"}, {1234567, "1,234,567"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(groupedDigits(n), text);
}

}  // namespace
}  // namespace zevu
