#include "runs/output_patterns.h"

#include <gtest/gtest.h>

namespace zevu {
namespace {

TEST(OutputPatterns, Tokens) {
  struct Case {
    std::string output;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"", std::nullopt},
      {"tokens used\n1,290\n", 1290},
      {"Tokens Used 42", 42},
      {"TOKENS\tUSED\r\n\r\n  7,", 7},
      {"tokens used: 12", std::nullopt},  // a colon is not white space
      {"tokens used\n5\ntokens used\n9", 5},
      {"tokensused 5", std::nullopt},
      {"tokens used\v5", std::nullopt},  // vertical tab is not one of the five
      {"tokens used 9223372036854775807", 9223372036854775807},
      {"tokens used 9223372036854775808", std::nullopt},
      {"tokens used 99,999,999,999,999,999,999", std::nullopt},
      {"x tokens used 0,0,1 y", 1},
      {"tokens used x tokens  used 3", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTokens(c.output), c.want) << c.output;
}

TEST(OutputPatterns, Model) {
  struct Case {
    std::string output;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::nullopt},
      {"model: gpt-5\n", "gpt-5"},
      {"header\nmodel: gpt-5\r\nrest", "gpt-5"},
      {"Model:gpt", "gpt"},
      {"MODEL:   o3   ", "o3"},
      {"model: a b\nmodel: c\n", "c"},
      {" model: x\n", std::nullopt},
      {"the model: x\n", std::nullopt},
      {"x\rmodel: y", std::nullopt},  // only a line feed starts a line
      {"model:\nname\n", "name"},     // white space includes line breaks
      {"model: \xff\xfe\n", "\xff\xfe"},
      // A name is at most kMaxModelNameBytes long; a longer run is passed over.
      {"model: " + std::string(256, 'n') + "\n", std::string(256, 'n')},
      {"model: " + std::string(257, 'n') + "\n", std::nullopt},
      {"model: " + std::string(1 << 20, 'n') + "\nmodel: gpt-5\n", "gpt-5"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseModel(c.output), c.want) << c.output;
}

TEST(OutputPatterns, HugeWhiteSpaceRunsDoNotGiveUp) {
  std::string spaces(1 << 20, ' ');
  EXPECT_EQ(parseTokens("tokens used" + spaces + "\n" + spaces + "12"), 12);
  EXPECT_EQ(parseTokens("tokens used" + spaces + "x"), std::nullopt);
  EXPECT_EQ(parseModel("model:" + spaces + "m" + spaces + "\n"), "m");
  EXPECT_EQ(parseModel("model:" + spaces + "m" + spaces + "n\nmodel: k"), "k");
}

TEST(OutputPatterns, UsageLimit) {
  // The first two lines are what the real agent (0.169) prints when its backend answers 429,
  // with a usage_limit_reached body and with any other body once its retries are spent.
  struct Case {
    std::string output;
    bool want;
  } cases[] = {
      {"ERROR: You\xE2\x80\x99ve hit your usage limit. Upgrade to Pro (https://chatgpt.com/explore/"
       "pro), visit https://chatgpt.com/settings/usage to purchase more credits or try again "
       "later.\n",
       true},
      {"ERROR: exceeded retry limit, last status: 429 Too Many Requests\n", true},
      {"ERROR: You've hit your usage limit. Try again in 2 hours.\n", true},
      {"", false},
      {"ERROR: exceeded retry limit, last status: 500 Internal Server Error\n", false},
      {"you\xE2\x80\x99ve hit your usage", false},
      {std::string(1 << 20, 'x') + "last status: 429", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reportsUsageLimit(c.output), c.want) << c.output.substr(0, 80);
}

}  // namespace
}  // namespace zevu
