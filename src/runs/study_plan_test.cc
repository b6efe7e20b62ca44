#include "runs/study_plan.h"

#include <limits>

#include <gtest/gtest.h>

namespace zevu {
namespace {

PairComparison pair(std::int64_t runs, std::optional<double> sd, std::string x = "A",
                    std::string y = "D") {
  PairComparison p;
  p.X = std::move(x);
  p.Y = std::move(y);
  p.Runs = runs;
  p.SD = sd;
  return p;
}

Comparison withConditions(const std::vector<std::string>& keys) {
  Comparison comparison;
  for (const auto& key : keys) {
    ConditionComparison c;
    c.Key = key;
    comparison.Conditions.push_back(c);
  }
  return comparison;
}

// The limits and runs below were worked apart from the code (χ² and t quantiles solved from
// their distribution functions at 40 digits).
TEST(StudyPlan, EachPairGetsItsRunsOrSaysWhyNot) {
  Comparison comparison = withConditions({"A", "D"});
  comparison.Runs = {"r1", "r2"};
  comparison.Excluded = {{"r3", "interrupted", "20261201T100000Z_r3", std::nullopt}};
  comparison.Pairs = {pair(5, 0.8366), pair(5, 0), pair(5, 2.5), pair(1, std::nullopt)};
  auto planned = planFollowUp(comparison, 1);
  ASSERT_TRUE(planned);
  const StudyPlan& plan = *planned;
  ASSERT_EQ(plan.Pairs.size(), 4u);
  EXPECT_EQ(plan.Runs, comparison.Runs);
  ASSERT_EQ(plan.Excluded.size(), 1u);
  EXPECT_EQ(plan.HolmPairs, 1);
  EXPECT_EQ(plan.FewestRuns, 6);
  // 0.8366 from 5 runs is planned as 1.3031: 16 runs (0.977 at 16, 1.014 at 15), where the sd
  // itself would have asked 8.
  ASSERT_TRUE(plan.Pairs[0].SDUpper);
  EXPECT_NEAR(*plan.Pairs[0].SDUpper, 1.303067598510876598512, 1e-12);
  EXPECT_EQ(plan.Pairs[0].RunsNeeded, 16);
  // No spread asks only the fewest runs that can tell a pair apart.
  EXPECT_EQ(plan.Pairs[1].SDUpper, 0);
  EXPECT_EQ(plan.Pairs[1].RunsNeeded, 6);
  EXPECT_EQ(plan.Pairs[2].RunsNeeded, std::nullopt);
  EXPECT_EQ(plan.Pairs[2].MoreThan, 50);
  EXPECT_EQ(toJson(plan.Pairs[3]),
            R"({"x":"A","y":"D","runs":1,"sd":null,"sd_upper_80":null,"runs_needed":null,)"
            R"("reason":"fewer than two runs in which both conditions ran"})");
  const std::string json = toJson(plan);
  EXPECT_EQ(json.substr(0, json.find(R"(,"runs":[)")),
            R"({"difference":1,"baseline":null,"conditions":["A","D"],"holm_pairs":1,)"
            R"("fewest_runs":6)");
}

TEST(StudyPlan, OnePairEachPairOrEachAgainstABaseline) {
  Comparison comparison = withConditions({"A", "B", "C", "D"});
  for (const char* x : {"A", "B", "C", "D"}) {
    for (const char* y : {"A", "B", "C", "D"}) {
      if (std::string(x) < y) comparison.Pairs.push_back(pair(3, 0.58, x, y));
    }
  }
  const auto pairsOf = [](const StudyPlan& plan) {
    std::string out;
    for (const auto& p : plan.Pairs) out += p.X + p.Y + "=" + std::to_string(*p.RunsNeeded) + " ";
    return out;
  };
  // 0.58 from 3 runs is planned as 1.2278: 14 runs at 1 point (0.994 at 14, 1.039 at 13); at 2
  // points the spread asks 6, below what Holm over 6 pairs can use.
  auto every = planFollowUp(comparison, 1);
  ASSERT_TRUE(every);
  EXPECT_EQ(every->Conditions, (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(every->HolmPairs, 6);
  EXPECT_EQ(every->FewestRuns, 8);
  EXPECT_EQ(pairsOf(*every), "AB=14 AC=14 AD=14 BC=14 BD=14 CD=14 ");
  auto wide = planFollowUp(comparison, 2);
  ASSERT_TRUE(wide);
  EXPECT_EQ(pairsOf(*wide), "AB=8 AC=8 AD=8 BC=8 BD=8 CD=8 ");

  // One pair, named either way round: a study of those two, over which Holm has one pair.
  auto one = planFollowUp(comparison, 2, {std::pair<std::string, std::string>{"D", "A"}, {}});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Conditions, (std::vector<std::string>{"A", "D"}));
  EXPECT_EQ(one->HolmPairs, 1);
  EXPECT_EQ(one->FewestRuns, 6);
  EXPECT_EQ(pairsOf(*one), "AD=6 ");

  // Each against a baseline: its pairs only, in a study that still runs every condition.
  auto baseline = planFollowUp(comparison, 1, {std::nullopt, "B"});
  ASSERT_TRUE(baseline);
  EXPECT_EQ(baseline->Baseline, "B");
  EXPECT_EQ(baseline->HolmPairs, 6);
  EXPECT_EQ(pairsOf(*baseline), "AB=14 BC=14 BD=14 ");

  const PlanScope refused[] = {
      {std::pair<std::string, std::string>{"A", "E"}, {}},
      {std::pair<std::string, std::string>{"A", "A"}, {}},
      {std::nullopt, "E"},
  };
  for (const auto& scope : refused) {
    auto plan = planFollowUp(comparison, 1, scope);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message, "no such condition among these runs");
  }
}

// The figures of a plan to the last digit, the same in every build.
TEST(StudyPlan, FiguresToTheLastDigit) {
  Comparison comparison = withConditions({"A", "D"});
  comparison.Pairs = {pair(3, 0.58), pair(7, 2.1)};
  auto plan = planFollowUp(comparison, 1.5);
  ASSERT_TRUE(plan);
  std::string pairs;
  for (const auto& p : plan->Pairs) pairs += toJson(p);
  EXPECT_EQ(
      pairs,
      R"({"x":"A","y":"D","runs":3,"sd":0.58,"sd_upper_80":1.2278231662591068,"runs_needed":8})"
      R"({"x":"A","y":"D","runs":7,"sd":2.1,"sd_upper_80":2.935752769096177,"runs_needed":33})");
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
