/*
 * Turns a comparison's per-pair spreads into a follow-up plan. planFollowUp narrows the conditions
 * and pairs to the scope and sizes the Holm family from the conditions kept. For each pair with a
 * spread it derives the upper limit and the runs needed through helpers of the scoring unit. The
 * two appendJson overloads then write the plan with its excluded runs and its pairs.
 */
#include "runs/study_plan.h"

#include <algorithm>
#include <cmath>

#include "runs/study_record.h"

namespace zevu {

void appendJson(JsonWriter& w, const PairPlan& v) {
  w.beginObject();
  w.member("x", v.X);
  w.member("y", v.Y);
  w.member("runs", v.Runs);
  w.member("sd", v.SD);
  w.member("sd_upper_80", v.SDUpper);
  w.member("runs_needed", v.RunsNeeded);
  // more_than and reason are left out when unset, while sd, sd_upper_80 and runs_needed are
  // written as null, as the pair without a spread in the tests shows.
  if (v.MoreThan) w.member("more_than", *v.MoreThan);
  if (v.Reason) w.member("reason", *v.Reason);
  w.endObject();
}

void appendJson(JsonWriter& w, const StudyPlan& v) {
  w.beginObject();
  w.member("difference", v.Difference);
  w.member("baseline", v.Baseline);
  w.member("conditions", v.Conditions);
  w.member("holm_pairs", v.HolmPairs);
  w.member("fewest_runs", v.FewestRuns);
  w.member("runs", v.Runs);
  w.key("excluded");
  w.beginArray();
  for (const auto& run : v.Excluded) appendJson(w, run);
  w.endArray();
  w.member("excluded_more", static_cast<std::int64_t>(v.ExcludedMore));
  w.key("pairs");
  w.beginArray();
  for (const auto& pair : v.Pairs) appendJson(w, pair);
  w.endArray();
  w.endObject();
}

bool isPlanDifference(double difference) {
  return std::isfinite(difference) && difference > 0 && difference <= kMaxPlanDifference;
}

Result<StudyPlan> planFollowUp(const Comparison& comparison, double difference,
                               const PlanScope& scope) {
  std::vector<std::string> keys;
  for (const auto& condition : comparison.Conditions) keys.push_back(condition.Key);
  const auto known = [&](const std::string& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  const auto refuse = [] {
    return fail("no such condition among these runs", ErrorKind::invalidRequest);
  };

  StudyPlan plan;
  plan.Difference = difference;
  plan.Baseline = scope.baseline;
  plan.Runs = comparison.Runs;
  plan.Excluded = comparison.Excluded;
  plan.ExcludedMore = comparison.ExcludedMore;
  plan.Conditions = keys;
  if (scope.pair) {
    const auto& [x, y] = *scope.pair;
    if (x == y || !known(x) || !known(y)) return refuse();
    // Sorting makes a pair named either way round give the same Conditions; the pair filter below
    // then matches a comparison pair only when its X is the smaller key.
    plan.Conditions = {std::min(x, y), std::max(x, y)};
  }
  if (scope.baseline && !known(*scope.baseline)) return refuse();
  const auto k = static_cast<std::int64_t>(plan.Conditions.size());
  // Four conditions give 4·3/2 = 6 pairs and two give 1; the max keeps a comparison of one or no
  // condition at 1 rather than 0.
  plan.HolmPairs = std::max<std::int64_t>(1, k * (k - 1) / 2);
  plan.FewestRuns = fewestRunsToTellApart(plan.HolmPairs);

  for (const auto& pair : comparison.Pairs) {
    if (scope.pair && !(pair.X == plan.Conditions[0] && pair.Y == plan.Conditions[1])) continue;
    if (scope.baseline && pair.X != *scope.baseline && pair.Y != *scope.baseline) continue;
    PairPlan p;
    p.X = pair.X;
    p.Y = pair.Y;
    p.Runs = pair.Runs;
    p.SD = pair.SD;
    // Without a spread, SDUpper and RunsNeeded stay unset, and only the reason is written beside
    // the null figures.
    if (!pair.SD) {
      p.Reason = std::string(kNoSpreadReason);
    } else {
      p.SDUpper = sdUpperLimit80(*pair.SD, pair.Runs);
      // A follow-up is a study, so it can plan no more runs than a study may.
      p.RunsNeeded = runsNeeded(*p.SDUpper, difference, plan.FewestRuns, kMaxStudyRepeats);
      // runsNeeded gives nothing when no count up to kMaxStudyRepeats (50) reaches the difference;
      // MoreThan then records that cap.
      if (!p.RunsNeeded) p.MoreThan = kMaxStudyRepeats;
    }
    plan.Pairs.push_back(std::move(p));
  }
  return plan;
}

}  // namespace zevu
