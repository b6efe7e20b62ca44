#include "runs/study_plan.h"

#include <limits>

#include <gtest/gtest.h>

namespace zevu {
namespace {

PairComparison pair(std::int64_t runs, std::optional<double> sd) {
  PairComparison p;
  p.X = "A";
  p.Y = "D";
  p.Runs = runs;
  p.SD = sd;
  return p;
}

TEST(StudyPlan, EachPairGetsItsRunsOrSaysWhyNot) {
  Comparison comparison;
  comparison.Runs = {"r1", "r2"};
  comparison.Excluded = {{"r3", "interrupted", std::nullopt}};
  // The runs needed are worked apart from the code in base/statistics_test.cc.
  comparison.Pairs = {pair(5, 0.8366), pair(5, 0), pair(5, 2.5), pair(1, std::nullopt)};
  StudyPlan plan = planFollowUp(comparison, 1);
  ASSERT_EQ(plan.Pairs.size(), 4u);
  EXPECT_EQ(plan.Runs, comparison.Runs);
  ASSERT_EQ(plan.Excluded.size(), 1u);
  EXPECT_EQ(toJson(plan.Pairs[0]), R"({"x":"A","y":"D","runs":5,"sd":0.8366,"runs_needed":8})");
  EXPECT_EQ(toJson(plan.Pairs[1]), R"({"x":"A","y":"D","runs":5,"sd":0,"runs_needed":2})");
  EXPECT_EQ(toJson(plan.Pairs[2]),
            R"({"x":"A","y":"D","runs":5,"sd":2.5,"runs_needed":null,"more_than":50})");
  EXPECT_EQ(toJson(plan.Pairs[3]),
            R"({"x":"A","y":"D","runs":1,"sd":null,"runs_needed":null,)"
            R"("reason":"fewer than two runs in which both conditions ran"})");
}

TEST(StudyPlan, DifferenceIsAboveZeroAndAtMostTheScale) {
  for (double ok : {1e-9, 0.5, 1.0, 11.0}) EXPECT_TRUE(isPlanDifference(ok)) << ok;
  for (double bad : {0.0, -1.0, 11.000001, std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_FALSE(isPlanDifference(bad)) << bad;
  }
}

}  // namespace
}  // namespace zevu
