/*
 * Checks errorPhrase on sample sentences, and that a real system message comes out as such a
 * phrase.
 */
#include "platform/system_error.h"

#include <gtest/gtest.h>

namespace zevu {
namespace {

TEST(SystemError, ErrorPhrase) {
  struct Case {
    std::string sentence;
    std::string phrase;
  };
  // The cases cover a trailing CRLF and full stop, an all-capital abbreviation, a one-letter
  // sentence, a non-ASCII first letter, and input that trims to nothing.
  const Case cases[] = {
      {"No such file or directory", "no such file or directory"},
      {"The system cannot find the file specified.\r\n",
       "the system cannot find the file specified"},
      {"Input/output error", "input/output error"},
      {"ANSI code page not found. ", "ANSI code page not found"},
      {"A", "a"},
      {"already lower", "already lower"},
      {"\u00C9chec", "\u00C9chec"},  // only ASCII letters are folded
      {" .\r\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(errorPhrase(c.sentence), c.phrase) << c.sentence;
}

TEST(SystemError, SystemTextIsAPhrase) {
  // 2 is "no such file" in both errno and the Win32 codes.
  std::string text = systemErrorText(2);
  ASSERT_FALSE(text.empty());
  // Only the shape is checked, since the wording differs between systems and languages.
  EXPECT_TRUE(text[0] >= 'a' && text[0] <= 'z') << text;
  EXPECT_NE(text.back(), '.') << text;
  EXPECT_NE(text.back(), '\n') << text;
}

}  // namespace
}  // namespace zevu
