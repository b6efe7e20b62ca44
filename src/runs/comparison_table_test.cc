/*
 * Checks the console text of a comparison line by line. Hand-built Comparison values are rendered
 * with comparisonTable and searched with expectLine, and pairSentence output is compared whole
 * against expected sentences. The condition and pair helpers fill only the fields the text reads,
 * so counts, costs and failures stay default unless a test sets them. Names carrying newlines and
 * escape sequences check that every printed text is escaped. The numbers are chosen to land on
 * rounding ties, cut intervals and column-width changes.
 */
#include "runs/comparison_table.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zevu {
namespace {

// Reaches ±11, which pairSentence words as too few runs to bound the difference instead of
// printing the ends.
constexpr Interval kWholeScale{-11, 11};

// The label is always "Label " plus the key; tallies, costs and failure counts stay default.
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

// SD is set to 1 whenever a p is given, so a case with no detectable difference falls to the "more
// than the scale" wording.
PairComparison pair(const std::string& x, const std::string& y, std::int64_t runs,
                    std::optional<double> mean, std::optional<Interval> ci, std::optional<double> p,
                    std::optional<double> pHolm, std::optional<double> detectable) {
  PairComparison out;
  out.X = x;
  out.Y = y;
  out.Runs = runs;
  out.MeanDifference = mean;
  out.CI95 = ci;
  out.P = p;
  out.PHolm = pHolm;
  out.DetectableDifference = detectable;
  if (p) out.SD = 1;
  return out;
}

// Passes when line occurs anywhere in table, and prints the whole table on failure.
void expectLine(const std::string& table, const std::string& line) {
  EXPECT_NE(table.find(line), std::string::npos) << "missing: " << line << "\n" << table;
}

TEST(ComparisonTableTest, RunsConditionsAndTasks) {
  Comparison c;
  c.Runs = {"r1", "r2"};
  // A run left out is named by what its receipt says, which may be anything.
  c.Excluded = {{"bad\nrun", "mismatch", "", std::nullopt},
                {"r3", "incomplete", "", std::nullopt},
                {"r4", "mismatch", "", "arm-A: its files changed after it was scored"}};
  c.Conditions = {
      condition("A", 2, 7.5, Interval{1.147, 13.853},
                {{"T1", {2, 2}}, {"T2", {1, 2}}, {"T3", {0, 2}}}),
      condition("B\x1b[2J", 1, 4, std::nullopt, {{"T1", {1, 1}}, {"T2", {0, 1}}, {"T3", {1, 1}}}),
  };
  // Cost fields are runs, mean, interval and cut points. 1200 tokens with -1341.24 to 3741.24
  // reads whole, and 61250 ms with its interval reads 61.3 (-14.5 to 134.5) seconds.
  c.Conditions[0].Tokens = {2, 1200, Interval{-1341.24, 3741.24}, {}};
  c.Conditions[0].DurationMS = {2, 61250, Interval{-14524.1, 134524.1}, {}};
  c.Conditions[1].DurationMS = {1, 900, std::nullopt, {}};
  // A cut at 0 appears inside the parentheses, after the interval.
  c.Conditions[1].Tokens = {2, 700, Interval{0, 3100}, {0}};
  const std::string table = comparisonTable(c);
  // B's escaped name, "B\x1b[2J  Label B\x1b[2J", is 24 characters, so A's shorter name is padded
  // to that width in both tables.
  expectLine(table,
             "A  Label A                1200 (-1341 to 3741), 2 arms    61.3 (-14.5 to 134.5)\n");
  expectLine(table, "B\\x1b[2J  Label B\\x1b[2J  700 (0 to 3100, cut at 0), 2 arms  0.9\n");
  expectLine(table,
             "Compared 2 runs; left out: bad\\x0arun (mismatch), r3 (incomplete), r4 (mismatch: "
             "arm-A: its files changed after it was scored).\n");
  EXPECT_EQ(table.find("Charged for tampering"), std::string::npos) << "said only when it happened";
  // Set after the first table is rendered, so that table still checks the absence.
  c.Conditions[1].TamperedRuns = 2;
  expectLine(comparisonTable(c),
             "Charged for tampering (the agent moved its arm folder or changed the run folder "
             "outside it; 0 points in that run): B\\x1b[2J in 2 runs.\n");
  // Runs is padded to 4 and the mean to 11 with two decimals, and 1.147 to 13.853 prints to two
  // decimals within the 18-wide interval column.
  expectLine(table, "A  Label A                   2         7.50  1.15 to 13.85       0\n");
  expectLine(table, "B\\x1b[2J  Label B\\x1b[2J     1         4.00  none from one run   0\n");

  // An interval cut at the scale's ends says so; equal scores are said as they are.
  Comparison edges;
  // C's cut interval makes the interval column 22 wide, and D's equal-scores text is padded to
  // that.
  edges.Conditions = {condition("C", 3, 0.67, Interval{0, 2.1}, {{"T1", {1, 3}}}),
                      condition("D", 3, 7, Interval{7, 7}, {{"T1", {3, 3}}})};
  edges.Conditions[0].CI95CutAt = {0};
  const std::string edgeTable = comparisonTable(edges);
  expectLine(edgeTable, "C  Label C     3         0.67  0.00 to 2.10, cut at 0  0\n");
  expectLine(edgeTable, "D  Label D     3         7.00  all 3 runs scored 7     0\n");
  // Scored in some runs but not all is marked; all or none is not.
  expectLine(table, "Task           A B\\x1b[2J\n");
  expectLine(table, "T1          2/2      1/1\n");
  // T2 scored in 1 of A's 2 runs with no failures, so it gets "*"; 2/2, 0/2 and B's single-run
  // tallies get no mark.
  expectLine(table, "T2          1/2*     0/1\n");
  expectLine(table, "T3          0/2      1/1\n");
  // T5File is left default, so each condition shows 0/0.
  expectLine(table, "T5 file     0/0      0/0\n");
  EXPECT_EQ(table.find("did not complete"), std::string::npos) << "no failures, no line";
  // No raw escape byte may reach the output anywhere.
  EXPECT_EQ(table.find('\x1b'), std::string::npos) << table;

  Comparison none;
  EXPECT_EQ(comparisonTable(none), "Compared 0 runs; none left out.\n");
}

// A runner error counts with its score, and is named as a failure beside it: a task it missed
// is marked as missed by the failure, not as one the condition scores now and then.
TEST(ComparisonTableTest, FailuresBesideTheFigures) {
  Comparison c;
  c.Runs = {"r1", "r2", "r3"};
  c.Conditions = {
      condition("A", 3, 6, Interval{5, 7}, {{"T1", {3, 3}}, {"T2", {2, 3}}}),
      condition("B", 2, 3, Interval{0, 6}, {{"T1", {1, 2, 1, 0}}, {"T2", {2, 2, 1, 1}}})};
  c.Conditions[0].T5File = {3, 3};
  c.Conditions[1].T5File = {1, 2, 1, 0};
  // One runner error and one cancel for B; the environment failure count is 0 and is left out of
  // the line.
  c.Conditions[1].NotCompleted = {1, 0, 1};
  // Only B has a completed-only figure, so only B gets the "over its completed arms only" line.
  c.Conditions[1].Completed = CompletedPoints{1, 5, std::nullopt};
  // A p is given so that the pair sentence is full. BothCompleted has one run and a difference of
  // 1.0 with no interval or p, so its line ends after the difference.
  PairComparison p = pair("A", "B", 2, 3, Interval{-1, 7}, 0.5, 0.5, std::nullopt);
  p.BothCompleted = CompletedPair{
      1, 1, 0, 1.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  c.Pairs = {p};
  const std::string table = comparisonTable(c);
  expectLine(table,
             "Arms that did not complete (runner errors count with their score):\n"
             "  B: 1 runner error, 1 cancelled\n"
             "  B over its completed arms only: 5.00 mean points from 1 arm\n");
  // B's completed arm scored T1, giving 1 of 1, while 1 of 2 overall differs only through the
  // failure, so the cell reads "!".
  expectLine(table, "T1          3/3      1/2!\n");
  // A's T2 at 2 of 3 with no failures gets "*". B's T2 {2, 2, 1, 1} has its failed arm scoring
  // too, so completed and overall counts both agree and no mark shows.
  expectLine(table, "T2          2/3*     2/2\n");
  expectLine(table, "T5 file     3/3      1/2!\n");
  expectLine(table, "  Where both completed (1 run): A minus B = 1.0 points per run.\n");
}

TEST(ComparisonTableTest, PairsInWords) {
  // The Holm p, 0.03125, is under 0.05 and reads 0.031, so the sentence stops at the verdict.
  PairComparison noSpread = pair("A", "D", 6, 2, Interval{2, 2}, 0.03125, 0.03125, std::nullopt);
  noSpread.SD = 0;
  // Each case fixes the pairsWithP passed in, which decides whether Holm is named. The 500-run
  // case also shows -0.04 reading 0.0 and tiny p values printed as "< 0.0001".
  const struct {
    PairComparison pair;
    std::int64_t pairsWithP;
    std::string sentence;
  } cases[] = {
      // Ties on exact halves round away from zero, as the page rounds them: 0.125 reads 0.13.
      {pair("A", "B", 8, 4.0 / 3, Interval{0.07, 2.59}, 0.125, 0.375, 1.7), 3,
       "In the 8 runs where both ran, A scored 1.3 points more per run than B (95 % CI 0.1 to "
       "2.6); p = 0.13, 0.38 after Holm over 3 pairs: not distinguishable from run-to-run noise "
       "at this number of runs; differences under 1.7 points would likely go unseen."},
      // Too few runs for any p to pass: the interval is the whole scale, and no difference
      // could be seen; Holm over one pair changes nothing and is not named.
      {pair("A", "C", 4, -0.5, kWholeScale, 0.5, 1, std::nullopt), 1,
       "In the 4 runs where both ran, A scored 0.5 points fewer per run than C (too few runs to "
       "bound the difference); p = 0.5: not distinguishable from run-to-run noise at this number "
       "of runs; with 4 runs no pair can be told apart: the smallest possible p is 0.13."},
      {pair("B", "C", 10, 4.8, Interval{3.9, 5.7}, 0.001953125, 0.005859375, 1.1), 3,
       "In the 10 runs where both ran, B scored 4.8 points more per run than C (95 % CI 3.9 to "
       "5.7); p = 0.002, 0.0059 after Holm over 3 pairs: unlikely to be run-to-run noise "
       "alone."},
      // Holm's first step multiplies the smallest p by the pairs: 6 · 2/2⁷.
      {pair("A", "D", 7, 0, Interval{-0.4, 0.4}, 1, 1, 0.9), 6,
       "In the 7 runs where both ran, A scored as many points per run as D (95 % CI -0.4 to "
       "0.4); p = 1, 1 after Holm over 6 pairs: not distinguishable from run-to-run noise at "
       "this number of runs; with 7 runs no pair can be told apart: the smallest possible p is "
       "0.094 after Holm over 6 pairs."},
      // No spread: nothing is called too small to see.
      {noSpread, 1,
       "In the 6 runs where both ran, A scored 2.0 points more per run than D (95 % CI 2.0 to "
       "2.0); p = 0.031: unlikely to be run-to-run noise alone."},
      // Spread so wide that the difference these runs would find is beyond the scale.
      {pair("A", "D", 6, 1.8, Interval{-3.5, 7.5}, 0.44, 0.44, std::nullopt), 1,
       "In the 6 runs where both ran, A scored 1.8 points more per run than D (95 % CI -3.5 to "
       "7.5); p = 0.44: not distinguishable from run-to-run noise "
       "at this number of runs; the detectable difference is more than the scale: no "
       "difference would likely be seen with 6 runs."},
      {pair("C", "D", 500, 2.2, Interval{-0.04, 4.44}, 6.1e-151, 1.8e-150, 0.3), 3,
       "In the 500 runs where both ran, C scored 2.2 points more per run than D (95 % CI 0.0 to "
       "4.4); p < 0.0001, < 0.0001 after Holm over 3 pairs: unlikely to be run-to-run noise "
       "alone."},
      {pair("A", "B", 1, 11, std::nullopt, std::nullopt, std::nullopt, std::nullopt), 0,
       "A vs B: needs at least two runs in which both ran."},
      {pair("B\n", "C", 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt), 0,
       "B\\x0a vs C: needs at least two runs in which both ran."},
  };
  for (const auto& c : cases) {
    // Sentences are compared whole, so any change of wording or rounding shows here.
    EXPECT_EQ(pairSentence(c.pair, c.pairsWithP), c.sentence);
  }

  // The table says how the pairs are counted, and describes each pair's discordant tasks.
  Comparison c;
  c.Runs = {"r1", "r2"};
  // One condition is enough, since the pair lines read only the pairs.
  c.Conditions = {condition("A", 2, 1, std::nullopt, {{"T1", {1, 2}}})};
  // Reuses the first case's pair. Only one pair in this table has a p, so Holm is left out of the
  // header. The sentence is compared only up to its first 40 characters, which stop before the
  // Holm clause.
  PairComparison described = cases[0].pair;
  described.XOnly = 4;
  described.YOnly = 10;
  described.Tokens = {2, 750, Interval{-1155.93, 2655.93}, {}};
  // -30000 ms reads -30.0 seconds, the interval reads -129.4 to 69.4, and the token ends -1155.93
  // and 2655.93 read -1156 and 2656.
  described.DurationMS = {6, -30000, Interval{-129365.5, 69365.5}, {}};
  // The second pair has one run, so it gets the refusal sentence. Only a pair with no runs skips
  // the task and cost lines, and this refusal follows straight after the first pair's cost line.
  c.Pairs = {described, cases[7].pair};
  expectLine(comparisonTable(c),
             "\nPairs of conditions, over the runs in which both ran (points per run; the 95 % CI "
             "is the sign-flip test's)\n" +
                 cases[0].sentence.substr(0, 40));
  expectLine(comparisonTable(c),
             "  Tasks: A scored 4 that B missed, B scored 10 that A missed.\n"
             "  Cost, A minus B per run: tokens 750 (-1156 to 2656) over 2 runs where both "
             "reported them; seconds -30.0 (-129.4 to 69.4).\n"
             "A vs B: needs at least two runs in which both ran.\n");
}

}  // namespace
}  // namespace zevu
