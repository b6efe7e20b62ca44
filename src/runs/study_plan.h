// Planning a follow-up study: for the pairs of conditions it is planned for, how many runs would
// likely find a difference of a given size, by the test the comparison's verdict uses.
//   - The study runs either one pair's two conditions, or every condition of the comparison
//     (each pair, or each against a baseline); its comparison adjusts by Holm over every pair
//     of the conditions it runs, m of them. The sign-flip p of n runs is never below 2/2ⁿ, and
//     Holm's first step multiplies the smallest by m, so below the fewest n with
//     m · 2/2ⁿ < 0.05 no pair could be told apart whatever the runs: no plan is below it.
//   - The spread of a pair's per-run differences is judged from the runs so far. A standard
//     deviation s from a handful of runs is itself uncertain, so the plan takes its one-sided
//     80 % upper confidence limit, s · √((n − 1) / χ²(0.20, n − 1)) from those n runs, and
//     runs_needed is the fewest n from that floor to the most runs a study may plan with
//     (t(0.975, n − 1) + t(0.80, n − 1)) · limit / √n ≤ difference, the detectable difference.
// Without two runs in which both conditions ran there is no spread to judge by, and the pair
// says so.
//
// Plain values and pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"
#include "runs/comparison.h"
#include "runs/scoring.h"

namespace zevu {

// The largest difference a plan is asked for: the whole points scale.
inline constexpr double kMaxPlanDifference = static_cast<double>(kMaxTotalPoints);

// Why a pair has no number of runs.
inline constexpr std::string_view kNoSpreadReason =
    "fewer than two runs in which both conditions ran";

struct PairPlan {
  std::string X;
  std::string Y;
  std::int64_t Runs = 0;  // in which both counted: those the sd came from
  std::optional<double> SD;
  std::optional<double> SDUpper;  // the sd's one-sided 80 % upper confidence limit
  std::optional<std::int64_t> RunsNeeded;
  std::optional<std::int64_t> MoreThan;  // when even the most runs of a study would not do
  std::optional<std::string> Reason;     // when there is no sd to judge by
};

// What a plan is for: every pair of the comparison (neither set), one pair, or each condition
// against a baseline.
struct PlanScope {
  std::optional<std::pair<std::string, std::string>> pair;
  std::optional<std::string> baseline;
};

struct StudyPlan {
  double Difference = 0;
  std::optional<std::string> Baseline;
  std::vector<std::string> Conditions;  // those the planned study runs, in key order
  std::int64_t HolmPairs = 0;           // the pairs its comparison will adjust over
  std::int64_t FewestRuns = 0;          // below which none of them can be told apart
  std::vector<std::string> Runs;        // the runs the spread was taken from
  std::vector<ExcludedRun> Excluded;
  std::size_t ExcludedMore = 0;
  std::vector<PairPlan> Pairs;
};

void appendJson(JsonWriter& writer, const PairPlan& value);
void appendJson(JsonWriter& writer, const StudyPlan& value);

// Whether difference may be planned for: above 0 and at most kMaxPlanDifference.
bool isPlanDifference(double difference);

// The plan for difference (isPlanDifference) from the comparison of the runs so far. Fails (an
// invalid request) when scope names a condition the comparison does not
// have, or a pair of one condition with itself.
[[nodiscard]] Result<StudyPlan> planFollowUp(const Comparison& comparison, double difference,
                                             const PlanScope& scope = {});

}  // namespace zevu
