#include "runs/study_plan.h"

#include <cmath>

#include "runs/study_record.h"

namespace zevu {

void appendJson(JsonWriter& w, const PairPlan& v) {
  w.beginObject();
  w.member("x", v.X);
  w.member("y", v.Y);
  w.member("runs", v.Runs);
  w.member("sd", v.SD);
  w.member("runs_needed", v.RunsNeeded);
  if (v.MoreThan) w.member("more_than", *v.MoreThan);
  if (v.Reason) w.member("reason", *v.Reason);
  w.endObject();
}

void appendJson(JsonWriter& w, const StudyPlan& v) {
  w.beginObject();
  w.member("difference", v.Difference);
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

StudyPlan planFollowUp(const Comparison& comparison, double difference) {
  StudyPlan plan;
  plan.Difference = difference;
  plan.Runs = comparison.Runs;
  plan.Excluded = comparison.Excluded;
  plan.ExcludedMore = comparison.ExcludedMore;
  for (const auto& pair : comparison.Pairs) {
    PairPlan p;
    p.X = pair.X;
    p.Y = pair.Y;
    p.Runs = pair.Runs;
    p.SD = pair.SD;
    if (!pair.SD) {
      p.Reason = std::string(kNoSpreadReason);
    } else {
      // A follow-up is a study, so it can plan no more runs than a study may.
      p.RunsNeeded = runsNeeded(*pair.SD, difference, kMaxStudyRepeats);
      if (!p.RunsNeeded) p.MoreThan = kMaxStudyRepeats;
    }
    plan.Pairs.push_back(std::move(p));
  }
  return plan;
}

}  // namespace zevu
