// Planning a follow-up study: for each pair of conditions of a comparison, how many runs would
// likely find a difference of a given size, judged by the spread of the per-run differences
// the runs so far show (the pair's sd) and the formula of detectable_difference:
// runs_needed is the fewest n from 2 to the most runs a study may plan with
// (t(0.975, n − 1) + t(0.80, n − 1)) · sd / √n ≤ difference. Without two runs in which both
// conditions ran there is no spread to judge by, and the pair says so.
//
// Plain values and pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "runs/comparison.h"

namespace zevu {

// The largest difference a plan is asked for: the whole points scale.
inline constexpr double kMaxPlanDifference = 11;

// Why a pair has no number of runs.
inline constexpr std::string_view kNoSpreadReason =
    "fewer than two runs in which both conditions ran";

struct PairPlan {
  std::string X;
  std::string Y;
  std::int64_t Runs = 0;  // in which both counted
  std::optional<double> SD;
  std::optional<std::int64_t> RunsNeeded;
  std::optional<std::int64_t> MoreThan;  // when even the most runs of a study would not do
  std::optional<std::string> Reason;     // when there is no sd to judge by
};

struct StudyPlan {
  double Difference = 0;
  std::vector<std::string> Runs;  // the runs the spread was taken from
  std::vector<ExcludedRun> Excluded;
  std::size_t ExcludedMore = 0;
  std::vector<PairPlan> Pairs;
};

void appendJson(JsonWriter& writer, const PairPlan& value);
void appendJson(JsonWriter& writer, const StudyPlan& value);

// Whether difference may be planned for: above 0 and at most kMaxPlanDifference.
bool isPlanDifference(double difference);

// The plan for difference (isPlanDifference) from the comparison of the runs so far.
StudyPlan planFollowUp(const Comparison& comparison, double difference);

}  // namespace zevu
