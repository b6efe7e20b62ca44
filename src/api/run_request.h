// The body of a start request and the validation of the conditions it names. Pure functions
// of their inputs; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runs/study_design.h"

namespace zevu {

struct runRequest {
  std::vector<std::string> Arms;  // "arms": condition keys as the visitor chose them
  bool Acknowledge = false;       // "acknowledge_usage"
};

// The body of a study request: a start request with the number of runs, or with the design of a
// study that stops when decided.
struct StudyRequest {
  runRequest Run;
  // "repeats": nothing when absent, null, or not an integer.
  std::optional<std::int64_t> Repeats;
  bool RepeatsGiven = false;  // present and not null, whatever its value
  // "design": its pairs, "delta_points" (a number, or a text holding one), "max_runs" and
  // "drop_decided_conditions", each key exactly so spelt and no other.
  std::optional<DesignRequest> Design;
};

// The most a start request's body may hold; a value not complete within it is refused.
inline constexpr std::size_t kRunRequestLimit = 32768;

// Decodes the first JSON value of body (at most kRunRequestLimit bytes of it) strictly: the
// two keys in any letter case and no other, the right types, null leaving the default, the
// last of repeated keys winning, anything after the value unread.
[[nodiscard]] Result<runRequest> decodeRunRequest(std::string_view body);
// The same for a study request, which may also hold "repeats" or "design" (not both).
[[nodiscard]] Result<StudyRequest> decodeStudyRequest(std::string_view body);

// The body of an extension of a study's cap: {"max_runs": N, "acknowledge_usage": true}.
struct ExtendRequest {
  std::int64_t MaxRuns = 0;
  bool Acknowledge = false;
};
// Decodes it as decodeRunRequest does a start request: the two keys exactly and no other,
// "max_runs" a whole number; "invalid extension request" otherwise.
[[nodiscard]] Result<ExtendRequest> decodeExtendRequest(std::string_view body);

// Trims and upper-cases each requested key, checks it names a condition and is not repeated,
// and returns the keys in ascending byte order; the error text is meant for the visitor.
template <class Condition>
[[nodiscard]] Result<std::vector<std::string>> validateArms(
    const std::vector<std::string>& requested, const std::map<std::string, Condition>& conditions);

// Returns s between double quotes with the escapes of a quoted program literal: \" \\ \a \b
// \f \n \r \t \v, \xHH for other control bytes, DEL and invalid UTF-8, \uHHHH or \UHHHHHHHH
// for other non-printable characters; printable characters (non-ASCII too) as they are.
std::string quoteText(std::string_view s);

// The shared part of validateArms: known(key) says whether a condition has that key.
[[nodiscard]] Result<std::vector<std::string>> validateArmKeys(
    const std::vector<std::string>& requested, std::size_t conditionCount,
    const std::function<bool(const std::string&)>& known);

template <class Condition>
Result<std::vector<std::string>> validateArms(const std::vector<std::string>& requested,
                                              const std::map<std::string, Condition>& conditions) {
  return validateArmKeys(requested, conditions.size(),
                         [&](const std::string& key) { return conditions.count(key) > 0; });
}

}  // namespace zevu
