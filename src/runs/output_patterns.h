// Reading the agent's combined output: the reported token total, the model name, and whether
// the agent said that its account's usage limit was reached. Two
// regular expressions, compiled once at process start and shared read-only by every thread:
//   tokens:  (?is)tokens\s+used\s*\n?\s*([0-9][0-9,]*)
//   model:   (?im)^model:\s*([^\s]{1,256})\s*$   (256 is kMaxModelNameBytes)
// where \s is exactly tab, line feed, form feed, carriage return and space, ^ matches at the
// start and after each line feed, $ at the end and before each line feed, and the leftmost
// match wins. They scan the raw bytes in time linear in the output's size. The usage limit is
// told by fixed texts (see reportsUsageLimit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zevu {

// Compiles both patterns; called once at start so that no request pays for it.
void compileOutputPatterns();

// The token total after the first "tokens used", commas removed; absent when there is none or
// it does not fit a signed 64-bit integer.
std::optional<std::int64_t> parseTokens(std::string_view output);

// The longest text taken for a model name; a longer run is no model name.
inline constexpr std::size_t kMaxModelNameBytes = 256;

// The model name of the first line of the form "model: NAME", byte for byte; absent if none.
std::optional<std::string> parseModel(std::string_view output);

// What an arm's error adds when the agent said that its account's usage limit was reached.
inline constexpr std::string_view kUsageLimitReached = "the agent's usage limit was reached";

// Whether the output holds what the agent prints when its backend answers 429 (Too Many
// Requests): for an account's usage limit "You’ve hit your usage limit" (with a typographic or
// a plain apostrophe), and once its retries are spent "last status: 429". Both end the agent
// with a non-zero status; every later call fails the same way until the limit resets.
bool reportsUsageLimit(std::string_view output);

}  // namespace zevu
