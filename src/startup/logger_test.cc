/*
 * Checks that a log line is a date, a time, the message and a newline.
 */
#include "startup/logger.h"

#include <regex>

#include <gtest/gtest.h>

namespace zevu {
namespace {

TEST(Logger, LineFormat) {
  EXPECT_TRUE(std::regex_match(logLine("boom"),
                               std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} boom\n)")));
}

}  // namespace
}  // namespace zevu
