#include "runs/comparison.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "platform/files.h"
#include "protocol/resources.h"
#include "runs/history.h"
#include "runs/study_record.h"
#include "runs/testing/run_folders.h"
#include "startup/testing/server_fixture.h"

namespace zevu {
namespace {

using test_support::TempDir;

const std::vector<std::string> kTasks = {"T1", "T2", "T3", "T4", "T5",
                                         "T6", "T7", "T8", "T9", "T10"};

// An arm of condition key that scored the tasks numbered in scored.
armReceipt arm(const std::string& key, const std::set<int>& scored,
               std::string_view status = armStatus::kCompleted,
               const std::vector<std::string>& severe = {}) {
  armReceipt a;
  a.Arm = key;
  a.Label = "Label " + key;
  a.Status = std::string(status);
  for (int n = 1; n <= 10; ++n) {
    const bool point = scored.count(n) > 0;
    a.Score.TaskDetail["T" + std::to_string(n)] = {point, point, point ? 1 : 0};
  }
  a.Score.TaskPoints = static_cast<std::int64_t>(scored.size());
  a.Score.TotalPoints = a.Score.TaskPoints;
  a.Score.SevereFalseSupport = severe;
  return a;
}

receipt run(int n, std::vector<armReceipt> arms) {
  receipt r;
  r.RunID = std::string(23, '0') + std::to_string(n);
  r.StartedAt = "2026-12-0" + std::to_string(n) + "T10:00:00Z";
  r.Status = std::string(runStatus::kComplete);
  r.Arms = std::move(arms);
  return r;
}

struct ConditionWant {
  std::string key;
  std::int64_t runs;
  double mean;
  std::optional<Interval> ci95;
};

struct PairWant {
  std::string x, y;
  std::int64_t runs, xOnly, yOnly;
  std::optional<double> mean, p, pHolm;
  std::optional<Interval> ci95 = std::nullopt;  // checked when given
};

// The tasks numbered 1 to k: arms scored that way differ in exactly their counts.
std::set<int> first(int k) {
  std::set<int> out;
  for (int n = 1; n <= k; ++n) out.insert(n);
  return out;
}

// The figures of the differences themselves are worked in statistics_test.cc; these cases show
// which runs pair up, that the run (not the task) is the unit, and Holm across the pairs.
TEST(CompareRunsTest, CountsAndStatistics) {
  // Six runs in which A − B is 3, −1, 2, 0, 4, 1 and C always scored 2.
  std::vector<receipt> sixRuns;
  const int a[] = {8, 5, 7, 6, 9, 6};
  const int b[] = {5, 6, 5, 6, 5, 5};
  for (int i = 0; i < 6; ++i) {
    sixRuns.push_back(
        run(i + 1, {arm("A", first(a[i])), arm("B", first(b[i])), arm("C", first(2))}));
  }
  const struct {
    const char* name;
    std::vector<receipt> runs;
    std::vector<ConditionWant> conditions;
    std::vector<PairWant> pairs;
  } cases[] = {
      // All ten tasks move together in one agent call: one crash is one run, not ten pairs.
      {"one run in which an agent crashed",
       {run(1, {arm("A", first(10)), arm("B", {}, armStatus::kRunnerError)})},
       {{"A", 1, 10, std::nullopt}, {"B", 1, 0, std::nullopt}},
       {{"A", "B", 1, 10, 0, 10, std::nullopt, std::nullopt}}},
      {"two runs with equal differences",
       {run(1, {arm("A", first(5)), arm("B", first(3))}),
        run(2, {arm("B", first(2)), arm("A", first(4))})},
       // The t intervals reach below 0, where no mean can lie: they are cut there.
       {{"A", 2, 4.5, Interval{0, 4.5 + 6.353102368087352323}},
        {"B", 2, 2.5, Interval{0, 2.5 + 6.353102368087352323}}},
       {{"A", "B", 2, 4, 0, 2, 0.5, 0.5}}},
      // p: 12/64 for A − B; 2/64 for the two pairs against C, whose differences all agree.
      // Holm: 3 · 2/64 for the smallest, held there for the second, 12/64 for the last. The
      // sign-flip intervals (counted apart at every tenth): −1.0 to 4.0, 3.0 to 7.0, 3.0 to 4.0;
      // the pairs against C leave 0 out as their p is below 0.05, though Holm's is not.
      {"Holm over three pairs",
       sixRuns,
       {{"A", 6, 41.0 / 6, std::nullopt},
        {"B", 6, 32.0 / 6, std::nullopt},
        {"C", 6, 2, Interval{2, 2}}},
       {{"A", "B", 6, 10, 1, 1.5, 0.1875, 0.1875, Interval{-1, 4}},
        {"A", "C", 6, 29, 0, 29.0 / 6, 0.03125, 0.09375, Interval{3, 7}},
        {"B", "C", 6, 20, 0, 20.0 / 6, 0.03125, 0.09375, Interval{3, 4}}}},
      {"conditions that never ran together",
       {run(1, {arm("A", {1})}), run(2, {arm("C", {1, 2})})},
       {{"A", 1, 1, std::nullopt}, {"C", 1, 2, std::nullopt}},
       {{"A", "C", 0, 0, 0, std::nullopt, std::nullopt, std::nullopt}}},
      {"a cancelled arm and one that never started say nothing of their conditions",
       {run(1, {arm("A", {1, 2}), arm("B", {1}, armStatus::kCancelled),
                arm("C", {}, armStatus::kEnvironmentFailure),
                arm("D", {1, 2, 3}, armStatus::kRunnerError)})},
       {{"A", 1, 2, std::nullopt}, {"D", 1, 3, std::nullopt}},
       {{"A", "D", 1, 0, 1, -1, std::nullopt, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunSelection selection;
    selection.Used = c.runs;
    const Comparison got = compareRuns(selection, kTasks);
    ASSERT_EQ(got.Runs.size(), c.runs.size());
    ASSERT_EQ(got.Conditions.size(), c.conditions.size());
    for (std::size_t i = 0; i < c.conditions.size(); ++i) {
      const auto& want = c.conditions[i];
      const auto& cond = got.Conditions[i];
      SCOPED_TRACE(want.key);
      EXPECT_EQ(cond.Key, want.key);
      EXPECT_EQ(cond.Label, "Label " + want.key);
      EXPECT_EQ(cond.Runs, want.runs);
      EXPECT_DOUBLE_EQ(cond.MeanPoints, want.mean);
      if (want.ci95) {
        ASSERT_TRUE(cond.CI95);
        EXPECT_NEAR(cond.CI95->low, want.ci95->low, 1e-12);
        EXPECT_NEAR(cond.CI95->high, want.ci95->high, 1e-12);
      } else if (want.runs < 2) {
        EXPECT_FALSE(cond.CI95);
      }
    }
    ASSERT_EQ(got.Pairs.size(), c.pairs.size());
    for (std::size_t i = 0; i < c.pairs.size(); ++i) {
      const auto& want = c.pairs[i];
      const auto& pair = got.Pairs[i];
      SCOPED_TRACE(want.x + " and " + want.y);
      EXPECT_EQ(pair.X, want.x);
      EXPECT_EQ(pair.Y, want.y);
      EXPECT_EQ(pair.Runs, want.runs);
      EXPECT_EQ(pair.XOnly, want.xOnly);
      EXPECT_EQ(pair.YOnly, want.yOnly);
      ASSERT_EQ(pair.MeanDifference.has_value(), want.mean.has_value());
      if (want.mean) {
        EXPECT_DOUBLE_EQ(*pair.MeanDifference, *want.mean);
      }
      ASSERT_EQ(pair.P.has_value(), want.p.has_value());
      ASSERT_EQ(pair.PHolm.has_value(), want.pHolm.has_value());
      if (want.p) {
        EXPECT_DOUBLE_EQ(*pair.P, *want.p);
        EXPECT_DOUBLE_EQ(*pair.PHolm, *want.pHolm);
      }
      // The spread and what follows from it exist exactly when p does.
      EXPECT_EQ(pair.SD.has_value(), want.p.has_value());
      EXPECT_EQ(pair.CI95.has_value(), want.p.has_value());
      if (want.ci95) {
        EXPECT_EQ(pair.CI95, want.ci95);
      }
      // Six runs over three pairs: Holm's first step can reach 3 · 2/64 at best, so no
      // difference of any size would be told apart.
      if (want.runs == 6) {
        EXPECT_FALSE(pair.DetectableDifference);
      }
    }
  }
}

TEST(CompareRunsTest, TaskTalliesAndSevereFalseSupportsInTaskOrder) {
  RunSelection selection;
  selection.Used = {run(1, {arm("A", {1, 10}, armStatus::kCompleted, {"T4"})}),
                    run(2, {arm("A", {1}, armStatus::kCompleted, {"T4", "T9"})})};
  const Comparison got = compareRuns(selection, kTasks);
  ASSERT_EQ(got.Conditions.size(), 1u);
  const auto& a = got.Conditions[0];
  EXPECT_EQ(a.SevereFalseSupports, 3);
  ASSERT_EQ(a.Tasks.size(), 10u);
  EXPECT_EQ(a.Tasks[0].first, "T1");
  EXPECT_EQ(a.Tasks[0].second.Scored, 2);
  EXPECT_EQ(a.Tasks[1].second.Scored, 0);
  EXPECT_EQ(a.Tasks[9].first, "T10");
  EXPECT_EQ(a.Tasks[9].second.Scored, 1);
  for (const auto& [task, tally] : a.Tasks) EXPECT_EQ(tally.Runs, 2) << task;
}

// Three runs, A's agent reporting no tokens in the second. Worked by hand with
// t(0.975, 1) = 12.706204736174698 and t(0.975, 2) = 4.302652729749464.
TEST(CompareRunsTest, CostOfConditionsAndPairs) {
  auto costly = [](armReceipt a, std::int64_t ms, std::optional<std::int64_t> tokens) {
    a.DurationMS = ms;
    a.ReportedTokens = tokens;
    return a;
  };
  RunSelection selection;
  selection.Used = {
      run(1, {costly(arm("A", {1}), 60000, 1000), costly(arm("B", {1}), 30000, 400)}),
      run(2, {costly(arm("A", {1}), 90000, std::nullopt), costly(arm("B", {}), 20000, 600)}),
      run(3, {costly(arm("A", {}), 30000, 1400), costly(arm("B", {1}), 40000, 500)}),
      // A cancelled arm costs its condition nothing in the figures.
      run(4, {costly(arm("A", {}, armStatus::kCancelled), 5, 5)})};
  const Comparison c = compareRuns(selection, kTasks);
  struct Want {
    const char* what;
    const CostEstimate& got;
    std::int64_t runs;
    double mean;
    double half;                     // of the 95 % interval
    std::optional<double> low = {};  // where it was cut
  } wants[] = {
      // tokens {1000, 1400}: s = 282.84…, half = t(1)·s/√2 = 200·t(1); a condition's cost is
      // never below 0, so the interval is cut there.
      {"A tokens", c.Conditions[0].Tokens, 2, 1200, 2541.2409472349395, 0},
      // {60000, 90000, 30000}: s = 30000
      {"A duration", c.Conditions[0].DurationMS, 3, 60000, 74524.13135250994, 0},
      {"B tokens", c.Conditions[1].Tokens, 3, 500, 248.4137711750331},
      {"B duration", c.Conditions[1].DurationMS, 3, 30000, 24841.37711750331},
      // A − B in runs 1 and 3 only: {600, 900}
      {"A − B tokens", c.Pairs[0].Tokens, 2, 750, 1905.9307104262048},
      // {30000, 70000, −10000}: s = 40000
      {"A − B duration", c.Pairs[0].DurationMS, 3, 30000, 99365.50847001324},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.what);
    EXPECT_EQ(w.got.Runs, w.runs);
    ASSERT_TRUE(w.got.Mean && w.got.CI95);
    EXPECT_NEAR(*w.got.Mean, w.mean, 1e-9);
    EXPECT_NEAR(w.got.CI95->low, w.low ? *w.low : w.mean - w.half, 1e-6);
    EXPECT_NEAR(w.got.CI95->high, w.mean + w.half, 1e-6);
    EXPECT_EQ(w.got.CI95CutAt, w.low ? std::vector<double>{*w.low} : std::vector<double>{});
  }

  // One run gives a mean without an interval; none gives neither.
  selection.Used = {
      run(1, {costly(arm("A", {1}), 100, std::nullopt), costly(arm("B", {}), 40, 7)})};
  const Comparison one = compareRuns(selection, kTasks);
  EXPECT_EQ(one.Conditions[0].Tokens.Runs, 0);
  EXPECT_FALSE(one.Conditions[0].Tokens.Mean);
  EXPECT_EQ(one.Conditions[1].Tokens.Mean, 7);
  EXPECT_FALSE(one.Conditions[1].Tokens.CI95);
  EXPECT_EQ(one.Pairs[0].DurationMS.Mean, 60);
  EXPECT_FALSE(one.Pairs[0].Tokens.Mean);
}

// Every interval on its scale: a mean within 0 to 11, a pair's difference within −11 to 11.
TEST(CompareRunsTest, IntervalsKeptOnTheirScales) {
  // A scores 11, 11, 10, 11, 11, 0 (its last agent crashed) and B 0, 11, 0, 11, 0, 11.
  const auto scoring = [](const std::string& key, int total) {
    armReceipt out = arm(key, first(std::min(total, 10)));
    out.Score.TotalPoints = total;  // with the T5 file's point from 11
    return out;
  };
  const int a[] = {11, 11, 10, 11, 11, 0};
  const int b[] = {0, 11, 0, 11, 0, 11};
  RunSelection selection;
  for (int i = 0; i < 6; ++i) {
    selection.Used.push_back(run(i + 1, {scoring("A", a[i]), scoring("B", b[i])}));
  }
  const Comparison six = compareRuns(selection, kTasks);
  ASSERT_EQ(six.Conditions.size(), 2u);
  ASSERT_TRUE(six.Conditions[0].CI95 && six.Conditions[1].CI95);
  EXPECT_LE(six.Conditions[0].CI95->high, 11);
  EXPECT_GE(six.Conditions[1].CI95->low, 0);
  ASSERT_EQ(six.Pairs.size(), 1u);
  const PairComparison& pair = six.Pairs[0];
  ASSERT_TRUE(pair.CI95 && pair.SD);
  EXPECT_GE(pair.CI95->low, -11);
  EXPECT_LE(pair.CI95->high, 11);
  // Spread this wide would find only differences beyond the scale: none is named.
  EXPECT_GT(*pair.SD, 0);
  EXPECT_FALSE(pair.DetectableDifference);

  // Three runs scoring 11, 11 and 10: the t interval's top, 12.1, is cut at 11 and says so.
  selection.Used = {run(1, {scoring("A", 11)}), run(2, {scoring("A", 11)}),
                    run(3, {scoring("A", 10)})};
  const Comparison top = compareRuns(selection, kTasks);
  ASSERT_TRUE(top.Conditions[0].CI95);
  EXPECT_NEAR(top.Conditions[0].CI95->low, 9.2324490900835120492, 1e-12);
  EXPECT_EQ(top.Conditions[0].CI95->high, 11);
  EXPECT_EQ(top.Conditions[0].CI95CutAt, std::vector<double>{11});
  EXPECT_NE(toJson(top).find(R"(,11],"ci95_cut_at":[11],"severe_false_supports")"),
            std::string::npos)
      << toJson(top);
}

// The figures of one comparison to the last digit: the Linux and the Windows builds, and the
// verifier, must write the same document for the same runs.
TEST(CompareRunsTest, FiguresToTheLastDigit) {
  const int a[] = {8, 5, 7, 6, 9, 6, 10};
  const int b[] = {5, 6, 5, 6, 5, 5, 4};
  RunSelection selection;
  for (int i = 0; i < 7; ++i) {
    armReceipt x = arm("A", first(a[i]));
    armReceipt y = arm("B", first(b[i]));
    x.DurationMS = 60000 + 7919 * i;
    y.DurationMS = 50000 + 104729 % (i + 3);
    x.ReportedTokens = 1000 + 37 * i * i;
    y.ReportedTokens = 900 + 11 * i;
    selection.Used.push_back(run(i + 1, {x, y}));
  }
  const std::string json = toJson(compareRuns(selection, {"T1"}));
  const std::string figures = json.substr(json.find(R"("conditions":)"));
  EXPECT_EQ(
      figures,
      R"("conditions":[{"key":"A","label":"Label A","runs":7,"mean_points":7.285714285714286,"ci9)"
      R"(5":[5.621481347056651,8.94994722437192],"severe_false_supports":0,"tasks":{"T1":{"scored)"
      R"(":7,"runs":7,"failed":0,"failed_scored":0}},"t5_file":{"scored":0,"runs":7,"failed":0,"f)"
      R"(ailed_scored":0},"tokens":{"runs":7,"mean":1481,"ci95":[1019.3565027499013,1942.64349725)"
      R"(00988]},"duration_ms":{"mean":83757,"ci95":[67935.66822565233,99578.33177434767]},"tampe)"
      R"(red_runs":0,"not_completed":{"runner_error":0,"environment_failure":0,"cancelled":0},"co)"
      R"(mpleted":null},{"key":"B","label":"Label B","runs":7,"mean_points":5.142857142857143,"ci)"
      R"(95":[4.504652944238654,5.781061341475633],"severe_false_supports":0,"tasks":{"T1":{"scor)"
      R"(ed":7,"runs":7,"failed":0,"failed_scored":0}},"t5_file":{"scored":0,"runs":7,"failed":0,)"
      R"("failed_scored":0},"tokens":{"runs":7,"mean":933,"ci95":[911.0231532367945,954.976846763)"
      R"(2055]},"duration_ms":{"mean":50002.857142857145,"ci95":[50001.21756658436,50004.49671912)"
      R"(993]},"tampered_runs":0,"not_completed":{"runner_error":0,"environment_failure":0,"cance)"
      R"(lled":0},"completed":null}],"pairs":[{"x":"A","y":"B","runs":7,"x_only":0,"y_only":0,"me)"
      R"(an_difference":2.142857142857143,"sd":2.410295378065479,"ci95":[0,4.5],"p":0.09375,"p_ho)"
      R"(lm":0.09375,"detectable_difference":3.0542525798716187,"tokens":{"runs":7,"mean_differen)"
      R"(ce":548,"ci95":[107.42900815229342,988.5709918477066]},"duration_ms":{"runs":7,"mean_dif)"
      R"(ference":33754.142857142855,"ci95":[17933.31047951169,49574.97523477402]},"both_complete)"
      R"(d":null}]})");
}

TEST(CompareRunsTest, JsonDocument) {
  RunSelection selection;
  selection.Used = {run(1, {arm("A", {1, 2}), arm("B", {1})})};
  selection.Excluded = {{"0123456789abcdef01234567", "mismatch",
                         "20261201T100000Z_0123456789abcdef01234567", "arm-A: changed"}};
  selection.ExcludedMore = 2;
  selection.TamperedRuns = {{"B", 2}};
  const std::string json = toJson(compareRuns(selection, {"T1", "T2"}));
  EXPECT_EQ(json,
            R"({"runs":["000000000000000000000001"],)"
            R"("excluded":[{"run_id":"0123456789abcdef01234567",)"
            R"("folder":"20261201T100000Z_0123456789abcdef01234567","verdict":"mismatch",)"
            R"("reason":"arm-A: changed"}],)"
            R"("excluded_more":2,)"
            R"("protocol":{"benchmark_id":"","zevu_upstream_commit":"","task_packet_sha256":"",)"
            R"("answer_key_sha256":"","conditions_sha256":"","zevu_skill_sha256":""},)"
            R"("conditions":[{"key":"A","label":"Label A","runs":1,"mean_points":2,"ci95":null,)"
            R"("severe_false_supports":0,)"
            R"("tasks":{"T1":{"scored":1,"runs":1,"failed":0,"failed_scored":0},)"
            R"("T2":{"scored":1,"runs":1,"failed":0,"failed_scored":0}},)"
            R"("t5_file":{"scored":0,"runs":1,"failed":0,"failed_scored":0},)"
            R"("tokens":{"runs":0,"mean":null,"ci95":null},)"
            R"("duration_ms":{"mean":0,"ci95":null},"tampered_runs":0,)"
            R"("not_completed":{"runner_error":0,"environment_failure":0,"cancelled":0},)"
            R"("completed":null},)"
            R"({"key":"B","label":"Label B","runs":1,"mean_points":1,"ci95":null,)"
            R"("severe_false_supports":0,)"
            R"("tasks":{"T1":{"scored":1,"runs":1,"failed":0,"failed_scored":0},)"
            R"("T2":{"scored":0,"runs":1,"failed":0,"failed_scored":0}},)"
            R"("t5_file":{"scored":0,"runs":1,"failed":0,"failed_scored":0},)"
            R"("tokens":{"runs":0,"mean":null,"ci95":null},)"
            R"("duration_ms":{"mean":0,"ci95":null},"tampered_runs":2,)"
            R"("not_completed":{"runner_error":0,"environment_failure":0,"cancelled":0},)"
            R"("completed":null}],)"
            R"("pairs":[{"x":"A","y":"B","runs":1,"x_only":1,"y_only":0,"mean_difference":1,)"
            R"("sd":null,"ci95":null,"p":null,"p_holm":null,"detectable_difference":null,)"
            R"("tokens":{"runs":0,"mean_difference":null,"ci95":null},)"
            R"("duration_ms":{"runs":1,"mean_difference":0,"ci95":null},)"
            R"("both_completed":null}]})");
}

// Three runs in which B's agent crashed once (scoring T1 before it did) and was cancelled once:
// the crash counts with its score, as the rule says, and is named as a failure everywhere
// beside it; the cancel counts nothing.
TEST(CompareRunsTest, FailuresAreCountedAndShownBesideTheFigures) {
  auto withT5 = [](armReceipt a) {
    a.Score.Materialization = 1;
    a.Score.TotalPoints += 1;
    return a;
  };
  RunSelection selection;
  selection.Used = {
      run(1, {withT5(arm("A", first(6))), withT5(arm("B", first(4)))}),
      run(2, {withT5(arm("A", first(8))), arm("B", {1}, armStatus::kRunnerError)}),
      run(3, {withT5(arm("A", first(7))), withT5(arm("B", first(5)))}),
      run(4, {withT5(arm("A", first(6))), arm("B", {}, armStatus::kCancelled)}),
  };
  const Comparison c = compareRuns(selection, kTasks);
  ASSERT_EQ(c.Conditions.size(), 2u);
  const auto& a = c.Conditions[0];
  const auto& b = c.Conditions[1];
  EXPECT_EQ(a.NotCompleted.RunnerError + a.NotCompleted.Cancelled, 0);
  EXPECT_FALSE(a.Completed) << "nothing of A failed";
  EXPECT_EQ(b.NotCompleted.RunnerError, 1);
  EXPECT_EQ(b.NotCompleted.Cancelled, 1);
  EXPECT_EQ(b.NotCompleted.EnvironmentFailure, 0);
  EXPECT_EQ(b.Runs, 3);
  EXPECT_DOUBLE_EQ(b.MeanPoints, (5 + 1 + 6) / 3.0);
  ASSERT_TRUE(b.Completed);
  EXPECT_EQ(b.Completed->Runs, 2);
  EXPECT_DOUBLE_EQ(b.Completed->MeanPoints, 5.5);

  // A column's points add up to its mean: each task's share and the T5 file's.
  for (const auto& cond : c.Conditions) {
    double sum = static_cast<double>(cond.T5File.Scored) / static_cast<double>(cond.T5File.Runs);
    for (const auto& [task, tally] : cond.Tasks) {
      sum += static_cast<double>(tally.Scored) / static_cast<double>(tally.Runs);
    }
    EXPECT_NEAR(sum, cond.MeanPoints, 1e-12) << cond.Key;
  }
  EXPECT_EQ(b.T5File.Scored, 2);
  EXPECT_EQ(b.T5File.Failed, 1);
  EXPECT_EQ(b.T5File.FailedScored, 0);
  // T1: scored in every run, the crash included; T2: missed only by the crash, so it is the
  // failure that varies, not the task.
  EXPECT_EQ(b.Tasks[0].second.Scored, 3);
  EXPECT_EQ(b.Tasks[0].second.FailedScored, 1);
  EXPECT_EQ(b.Tasks[1].second.Scored, 2);
  EXPECT_EQ(b.Tasks[1].second.Failed, 1);
  EXPECT_EQ(b.Tasks[1].second.FailedScored, 0);

  // Over runs 1 to 3 as the rule counts them: 2, 8, 2; over runs 1 and 3 only: 2, 2.
  ASSERT_EQ(c.Pairs.size(), 1u);
  const auto& pair = c.Pairs[0];
  EXPECT_EQ(pair.Runs, 3);
  EXPECT_DOUBLE_EQ(*pair.MeanDifference, 4);
  EXPECT_EQ(pair.XOnly, 2 + 7 + 2);
  ASSERT_TRUE(pair.BothCompleted);
  EXPECT_EQ(pair.BothCompleted->Runs, 2);
  EXPECT_DOUBLE_EQ(*pair.BothCompleted->MeanDifference, 2);
  EXPECT_EQ(pair.BothCompleted->XOnly, 4);
  EXPECT_EQ(pair.BothCompleted->YOnly, 0);
  ASSERT_TRUE(pair.BothCompleted->P && pair.BothCompleted->PHolm);
  EXPECT_DOUBLE_EQ(*pair.BothCompleted->PHolm, *pair.BothCompleted->P) << "one pair: no Holm";

  // Without failures there is nothing beside the figures.
  selection.Used.erase(selection.Used.begin() + 1);
  selection.Used.pop_back();
  const Comparison clean = compareRuns(selection, kTasks);
  EXPECT_FALSE(clean.Pairs[0].BothCompleted);
  EXPECT_FALSE(clean.Conditions[1].Completed);
}

TEST(CompareRunsTest, CsvHasOneRowPerRunArmAndTask) {
  RunSelection selection;
  armReceipt b = arm("B", {2}, armStatus::kCompleted, {"T1"});
  b.DurationMS = 61500;
  b.ReportedTokens = 12345;
  armReceipt a = arm("A", {1});
  a.DurationMS = 900;
  b.Score.Materialization = 1;
  b.Score.TotalPoints = 2;
  selection.Used = {run(1, {b, a, arm("C", {}, armStatus::kCancelled)})};
  EXPECT_EQ(
      comparisonCsv(selection, {"T1", "T2"}),
      "run_id,started_at,condition,task,claim_status_ok,answer_ok,point,"
      "severe_false_support,duration_ms,reported_tokens,t5_file_point,total_points,arm_status\r\n"
      "000000000000000000000001,2026-12-01T10:00:00Z,A,T1,true,true,1,false,900,,0,1,completed\r\n"
      "000000000000000000000001,2026-12-01T10:00:00Z,A,T2,false,false,0,false,900,,0,1,"
      "completed\r\n"
      "000000000000000000000001,2026-12-01T10:00:00Z,B,T1,false,false,0,true,61500,12345,1,2,"
      "completed\r\n"
      "000000000000000000000001,2026-12-01T10:00:00Z,B,T2,true,true,1,false,61500,12345,1,2,"
      "completed\r\n"
      // Listed, so that the table shows the failure, but not counted (armCounts).
      "000000000000000000000001,2026-12-01T10:00:00Z,C,T1,false,false,0,false,0,,0,0,cancelled\r\n"
      "000000000000000000000001,2026-12-01T10:00:00Z,C,T2,false,false,0,false,0,,0,0,"
      "cancelled\r\n");

  // A receipt's texts are whatever its writer chose: none may become a spreadsheet formula
  // or a field of its own.
  selection.Used = {run(1, {arm("=1+2", {}), arm("a,\"b\"", {})})};
  const std::string csv = comparisonCsv(selection, {"T1"});
  EXPECT_NE(csv.find(",'=1+2,T1,"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",\"a,\"\"b\"\"\",T1,"), std::string::npos) << csv;
}

// Real run folders, verified as the service and the verifier find them.
class SelectRunsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    made_ = new TempDir;
    first_ = test_support::makeRunFolder(made_->file("runs"), {"A", "B"});
    second_ = test_support::makeRunFolder(made_->file("runs"), {"A"});
    study_ = test_support::makeStudyFolder(made_->file("studies"), {"A"}, 2);
  }
  static void TearDownTestSuite() { delete made_; }
  void SetUp() override {
    ASSERT_FALSE(first_.empty());
    ASSERT_FALSE(second_.empty());
    ASSERT_FALSE(study_.empty());
    auto loaded = loadBundle(ResourcesView(test_support::bundledResources()));
    ASSERT_TRUE(loaded) << loaded.error().message;
    bundle = std::move(*loaded);
  }

  static TempDir* made_;
  static std::string first_;
  static std::string second_;
  static std::string study_;
  TempDir work;
  Bundle bundle;
};

TempDir* SelectRunsTest::made_ = nullptr;
std::string SelectRunsTest::first_;
std::string SelectRunsTest::second_;
std::string SelectRunsTest::study_;

std::vector<std::pair<std::string, std::string>> excludedOf(const RunSelection& selection) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : selection.Excluded) out.emplace_back(e.RunID, e.Verdict);
  return out;
}

std::string idOf(const std::string& folder) {
  return runIDOfFolderName(lastComponent(folder)).value_or("");
}

TEST_F(SelectRunsTest, UsesTheRunsThatVerifyAndNamesTheOthers) {
  const std::string changed = test_support::copyFolder(second_, work.file("changed"));
  ASSERT_TRUE(writeWholeFile(joinPath(changed, "arm-A/answers.json"), "{}"));
  const std::string gone = joinPath(work.file("gone"), "20261201T100000Z_" + std::string(24, 'e'));

  auto selection = selectRuns(offerRuns(checkRunFolders({changed, first_, gone}, bundle)));
  ASSERT_TRUE(selection) << selection.error().message;
  ASSERT_EQ(selection->Used.size(), 1u);
  EXPECT_EQ(selection->Used[0].Arms.size(), 2u);
  ASSERT_EQ(selection->Excluded.size(), 2u);
  // By run ID: the changed run's from its receipt, the missing one's from its folder name.
  auto changedID = [&] {
    auto id = runIDOfFolderName(lastComponent(changed));
    return id.value_or("");
  }();
  std::vector<std::pair<std::string, std::string>> excluded;
  for (const auto& e : selection->Excluded) excluded.emplace_back(e.RunID, e.Verdict);
  std::vector<std::pair<std::string, std::string>> want = {{changedID, "mismatch"},
                                                           {std::string(24, 'e'), "incomplete"}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(excluded, want);
}

TEST_F(SelectRunsTest, RefusesRunsOfMoreThanOneProtocol) {
  // Another skill: the answers are scored as before, so the run still verifies.
  const std::string other = test_support::copyFolder(second_, work.file("other"));
  test_support::editReceipt(other, [](receipt& r) { r.Protocol.ZEVUSkillSHA256 = "00"; });
  ASSERT_TRUE(selectRuns(offerRuns(checkRunFolders({other}, bundle))));

  auto mixed = selectRuns(offerRuns(checkRunFolders({first_, other}, bundle)));
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message, "runs of more than one protocol cannot be compared");
  EXPECT_EQ(mixed.error().kind, ErrorKind::invalidRequest);
}

TEST_F(SelectRunsTest, RunGivenTwiceCountsOnce) {
  // The same folder twice counts once; a copy of it elsewhere would count the run twice, and is
  // named as left out.
  const std::string copied = test_support::copyFolder(first_, work.file("copied"));
  auto selection = selectRuns(offerRuns(checkRunFolders({first_, copied, first_}, bundle)));
  ASSERT_TRUE(selection) << selection.error().message;
  EXPECT_EQ(selection->Used.size(), 1u);
  ASSERT_EQ(selection->Excluded.size(), 1u);
  EXPECT_EQ(selection->Excluded[0].RunID, idOf(first_));
  EXPECT_EQ(selection->Excluded[0].Folder, lastComponent(copied));
  EXPECT_EQ(selection->Excluded[0].Verdict, kDuplicateRun);
}

// A receipt edited to carry another run's ID cannot push that run out, nor hide itself: each
// folder is used or named, by its own name and with its own verdict, in either order.
TEST_F(SelectRunsTest, RunsAreToldApartByTheirFolders) {
  const std::string edited = test_support::copyFolder(second_, work.file("edited"));
  const std::string firstID = idOf(first_);
  test_support::editReceipt(edited, [&](receipt& r) { r.RunID = firstID; });
  for (const auto& folders :
       std::vector<std::vector<std::string>>{{edited, first_}, {first_, edited}}) {
    auto selection = selectRuns(offerRuns(checkRunFolders(folders, bundle)));
    ASSERT_TRUE(selection) << selection.error().message;
    ASSERT_EQ(selection->Used.size(), 1u);
    EXPECT_EQ(selection->Used[0].RunID, firstID);
    ASSERT_EQ(selection->Excluded.size(), 1u);
    EXPECT_EQ(selection->Excluded[0].RunID, idOf(second_));
    EXPECT_EQ(selection->Excluded[0].Folder, lastComponent(edited));
    EXPECT_EQ(selection->Excluded[0].Verdict, "mismatch");
  }
}

// What lies in a study folder does not choose its comparison: only the runs STUDY.json lists
// count, and every other is named as left out.
TEST_F(SelectRunsTest, StudyIsComparedAsItWasPlanned) {
  auto planned = parseStudyFile(readWholeFile(joinPath(study_, "STUDY.json")).value_or(""));
  ASSERT_TRUE(planned);
  ASSERT_EQ(planned->Runs.size(), 2u);
  const std::string kept = planned->Runs[0];
  const std::string removed = planned->Runs[1];
  struct Case {
    const char* name;
    std::function<void(const std::string& folder)> change;
    std::size_t used;
    std::vector<std::pair<std::string, std::string>> excluded;
  } cases[] = {
      {"untouched", [](const std::string&) {}, 2, {}},
      {"a run removed and a verified run from elsewhere put in its place",
       [&](const std::string& folder) {
         test_support::removeAll(joinPath(folder, removed));
         test_support::copyFolder(second_, folder);
       },
       1,
       {{idOf(removed), "missing"}, {idOf(second_), "not part of the study"}}},
      // Refusing the whole comparison would let one planted run hide the study.
      {"a listed run of another protocol",
       [&](const std::string& folder) {
         test_support::editReceipt(joinPath(folder, removed),
                                   [](receipt& r) { r.Protocol.ZEVUSkillSHA256 = "00"; });
       },
       1,
       {{idOf(removed), "mismatch"}}},
      // Without a plan to read, no run in the folder can stand for the study.
      {"a STUDY.json that cannot be read",
       [](const std::string& folder) {
         ASSERT_TRUE(writeWholeFile(joinPath(folder, "STUDY.json"), "{}"));
       },
       0,
       {{idOf(kept), "not part of the study"}, {idOf(removed), "not part of the study"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = test_support::copyFolder(study_, work.file(c.name));
    c.change(folder);
    auto selection = selectRuns(offerStudyRuns(verifyStudyFolder(folder, bundle)));
    ASSERT_TRUE(selection) << selection.error().message;
    ASSERT_EQ(selection->Used.size(), c.used);
    if (c.used > 0) {
      EXPECT_EQ(selection->Used[0].RunID, idOf(kept));
    }
    auto want = c.excluded;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(excludedOf(*selection), want);
  }
}

TEST_F(SelectRunsTest, UsedRunsComeOldestFirst) {
  auto selection = selectRuns(offerRuns(checkRunFolders({second_, first_}, bundle)));
  ASSERT_TRUE(selection) << selection.error().message;
  ASSERT_EQ(selection->Used.size(), 2u);
  EXPECT_LE(selection->Used[0].StartedAt, selection->Used[1].StartedAt);
  EXPECT_EQ(selection->Used[0].Arms.size(), 2u) << "the first run made comes first";
}

}  // namespace
}  // namespace zevu
