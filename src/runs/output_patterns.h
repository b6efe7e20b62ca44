// Reading the agent's combined output: the reported token total and the model name. Two
// regular expressions, compiled once at process start and shared read-only by every thread:
//   tokens:  (?is)tokens\s+used\s*\n?\s*([0-9][0-9,]*)
//   model:   (?im)^model:\s*([^\s]{1,256})\s*$   (256 is kMaxModelNameBytes)
// where \s is exactly tab, line feed, form feed, carriage return and space, ^ matches at the
// start and after each line feed, $ at the end and before each line feed, and the leftmost
// match wins. They scan the raw bytes in time linear in the output's size.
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

}  // namespace zevu
