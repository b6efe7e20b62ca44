/*
 * Checks hex encoding of edge bytes and decoding of mixed case, empty, odd-length and non-digit
 * text.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

namespace zevu {
namespace {

TEST(Hex, EncodesLowerCaseHighHalfFirst) {
  EXPECT_EQ(hexLower(""), "");
  EXPECT_EQ(hexLower(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
}

TEST(Hex, DecodesEitherCaseAndRefusesWhatIsNotHex) {
  struct Case {
    std::string_view text;
    std::optional<std::string> bytes;
  };
  // Empty text decodes to empty bytes; an odd length or any non-hex character, a sign included,
  // gives nothing.
  const Case cases[] = {
      {"", std::string()},   {"000fA5ff", std::string("\x00\x0f\xa5\xff", 4)},
      {"abc", std::nullopt}, {"0g", std::nullopt},
      {"+1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeHex(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace zevu
