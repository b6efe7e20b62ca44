// The test agent's escaping lives with the agent (src/agent/test_agent), whose folder holds only
// the agent's own sources; its test stands here.
#include <gtest/gtest.h>

#include "agent/test_agent/plan_text.h"

namespace zevu::test_agent {
namespace {

TEST(PlanText, EscapesControlBytesAndBackslashesOnly) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a\\b\nc\rd\te", "a\\\\b\\nc\\rd\\te"},
      {std::string("\0\x01\x1f\x7f", 4), "\\x00\\x01\\x1f\\x7f"},
      {"\xC3\xA9\xFF", "\xC3\xA9\xFF"},  // bytes past ASCII pass unchanged
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeText(c.text), c.escaped);
    EXPECT_EQ(unescapeText(c.escaped), c.text) << c.escaped;
  }
}

TEST(PlanText, MalformedEscapesStandForThemselves) {
  struct Case {
    std::string escaped;
    std::string text;
  };
  const Case cases[] = {
      {"\\x4A\\x4a", "JJ"},  // either case of hex digit
      {"\\q", "q"},         {"\\x", "x"},     {"\\x4", "x4"},
      {"\\xZZ", "xZZ"},     {"\\x4G", "x4G"}, {"end\\", "end\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(unescapeText(c.escaped), c.text) << c.escaped;
}

}  // namespace
}  // namespace zevu::test_agent
