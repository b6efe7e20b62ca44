#include "runs/output_patterns.h"

#include <charconv>
#include <stdexcept>
#include <string>

#include <boost/regex.hpp>

namespace zevu {
namespace {

// The engine's \s and its multi-line anchors know more separators than the five characters
// and the line feed meant here, so both are spelled out. "\s*\n?\s*" matches exactly what
// "[ws]*" matches, with the same capture, but without the engine's quadratic backtracking over
// a long run of white space.
constexpr const char* kTokens = R"((?i)tokens[\t\n\f\r ]+used[\t\n\f\r ]*([0-9][0-9,]*))";
// A model name is short: a longer run is not one, and the search moves on to the next line, so
// that a runaway line can never become a receipt field.
std::string modelPattern() {
  return R"((?i)(?:\A|(?<=\n))model:[\t\n\f\r ]*([^\t\n\f\r ]{1,)" +
         std::to_string(kMaxModelNameBytes) + R"(})[\t\n\f\r ]*(?=\n|\z))";
}

struct Patterns {
  boost::regex tokens{kTokens, boost::regex::perl | boost::regex::no_mod_m};
  boost::regex model{modelPattern(), boost::regex::perl | boost::regex::no_mod_m};
};

const Patterns& compiled() {
  static const Patterns p;
  return p;
}

std::optional<boost::cmatch> search(std::string_view text, const boost::regex& re) {
  boost::cmatch m;
  try {
    if (boost::regex_search(text.data(), text.data() + text.size(), m, re)) return m;
  } catch (const std::runtime_error&) {
    // The engine gives up on pathological input instead of running forever; then there is
    // nothing usable to report.
  }
  return std::nullopt;
}

}  // namespace

void compileOutputPatterns() { compiled(); }

std::optional<std::int64_t> parseTokens(std::string_view output) {
  auto m = search(output, compiled().tokens);
  if (!m) return std::nullopt;
  std::string digits;
  for (auto it = (*m)[1].first; it != (*m)[1].second; ++it) {
    if (*it != ',') digits.push_back(*it);
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<std::string> parseModel(std::string_view output) {
  auto m = search(output, compiled().model);
  if (!m) return std::nullopt;
  return std::string((*m)[1].first, (*m)[1].second);
}

bool reportsUsageLimit(std::string_view output) {
  // As the agent prints them, byte for byte: a plain search, so that no pattern engine can be
  // made to give up on a long output.
  static constexpr std::string_view kTexts[] = {
      "You\xE2\x80\x99"
      "ve hit your usage limit",  // U+2019, as UTF-8
      "You've hit your usage limit",
      "last status: 429",
  };
  for (auto text : kTexts) {
    if (output.find(text) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace zevu
