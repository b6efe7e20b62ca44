#include "runs/comparison_table.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zevu {
namespace {

ConditionComparison condition(const std::string& key, std::int64_t runs, double mean,
                              std::optional<Interval> ci,
                              std::vector<std::pair<std::string, TaskTally>> tasks) {
  ConditionComparison c;
  c.Key = key;
  c.Label = "Label " + key;
  c.Runs = runs;
  c.MeanPoints = mean;
  c.CI95 = ci;
  c.Tasks = std::move(tasks);
  return c;
}

PairComparison pair(const std::string& x, const std::string& y, std::int64_t pairs,
                    std::int64_t xOnly, std::int64_t yOnly, std::optional<Interval> ci, double p) {
  PairComparison out;
  out.X = x;
  out.Y = y;
  out.Pairs = pairs;
  out.XOnly = xOnly;
  out.YOnly = yOnly;
  if (pairs > 0) out.Difference = static_cast<double>(xOnly - yOnly) / static_cast<double>(pairs);
  out.CI95 = ci;
  out.McNemarP = p;
  return out;
}

void expectLine(const std::string& table, const std::string& line) {
  EXPECT_NE(table.find(line), std::string::npos) << "missing: " << line << "\n" << table;
}

TEST(ComparisonTableTest, RunsConditionsAndTasks) {
  Comparison c;
  c.Runs = {"r1", "r2"};
  // A run left out is named by what its receipt says, which may be anything.
  c.Excluded = {{"bad\nrun", "mismatch"}, {"r3", "incomplete"}};
  c.Conditions = {
      condition("A", 2, 7.5, Interval{1.147, 13.853},
                {{"T1", {2, 2}}, {"T2", {1, 2}}, {"T3", {0, 2}}}),
      condition("B\x1b[2J", 1, 4, std::nullopt, {{"T1", {1, 1}}, {"T2", {0, 1}}, {"T3", {1, 1}}}),
  };
  const std::string table = comparisonTable(c);
  expectLine(table,
             "Compared 2 runs; left out as not verified: bad\\x0arun (mismatch), r3 "
             "(incomplete).\n");
  expectLine(table, "A  Label A                   2         7.50  1.15 to 13.85       0\n");
  expectLine(table, "B\\x1b[2J  Label B\\x1b[2J     1         4.00  none from one run   0\n");
  // Scored in some runs but not all is marked; all or none is not.
  expectLine(table, "Task          A B\\x1b[2J\n");
  expectLine(table, "T1         2/2      1/1\n");
  expectLine(table, "T2         1/2*     0/1\n");
  expectLine(table, "T3         0/2      1/1\n");
  EXPECT_EQ(table.find('\x1b'), std::string::npos) << table;

  Comparison none;
  EXPECT_EQ(comparisonTable(none), "Compared 0 runs; none left out.\n");
}

TEST(ComparisonTableTest, PairsInWords) {
  Comparison c;
  c.Runs = {"r1"};
  c.Conditions = {condition("A", 1, 1, std::nullopt, {{"T1", {1, 1}}})};
  const struct {
    PairComparison pair;
    std::string line;
  } cases[] = {
      {pair("A", "B", 50, 7, 2, Interval{-0.03, 0.19}, 0.1796875),
       "A vs B: 50 pairs; A scored 7 tasks that B missed, B scored 2 that A missed; difference "
       "+10.0 points of 100 (95 % CI -3.0 to +19.0); McNemar p = 0.1797: not distinguishable "
       "from noise at this sample size\n"},
      {pair("A", "C", 10, 0, 6, Interval{-0.9, -0.2}, 0.03125),
       "A vs C: 10 pairs; A scored 0 tasks that C missed, C scored 6 that A missed; difference "
       "-60.0 points of 100 (95 % CI -90.0 to -20.0); McNemar p = 0.03125: unlikely to be "
       "run-to-run noise alone\n"},
      // Rounding to nothing reads as no difference, without a sign.
      {pair("A", "D", 10, 0, 0, Interval{-0.0004, 0.0004}, 1),
       "A vs D: 10 pairs; A scored 0 tasks that D missed, D scored 0 that A missed; difference "
       "0.0 points of 100 (95 % CI 0.0 to 0.0); McNemar p = 1: not distinguishable from noise "
       "at this sample size\n"},
      {pair("B", "C", 1, 1, 0, std::nullopt, 1.862645149230957e-09),
       "B vs C: 1 pair; B scored 1 task that C missed, C scored 0 that B missed; difference "
       "+100.0 points of 100; McNemar p < 0.0001: unlikely to be run-to-run noise alone\n"},
      {pair("C", "D", 0, 0, 0, std::nullopt, 1),
       "C vs D: never ran in the same run, nothing to compare\n"},
  };
  for (const auto& one : cases) {
    c.Pairs = {one.pair};
    expectLine(comparisonTable(c),
               "\nPairs: one pair per run and task where both conditions ran\n" + one.line);
  }
}

}  // namespace
}  // namespace zevu
