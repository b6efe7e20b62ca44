#include "runs/comparison.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "platform/files.h"
#include "protocol/resources.h"
#include "runs/history.h"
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
  std::int64_t pairs, xOnly, yOnly;
  std::optional<double> difference;
  std::optional<Interval> ci95;
  double p;
};

// Interval values were computed apart from this code (see statistics_test.cc).
TEST(CompareRunsTest, CountsAndStatistics) {
  const struct {
    const char* name;
    std::vector<receipt> runs;
    std::vector<ConditionWant> conditions;
    std::vector<PairWant> pairs;
  } cases[] = {
      {"no discordant pairs",
       {run(1, {arm("A", {1, 2, 3, 4, 5}), arm("B", {1, 2, 3, 4, 5})}),
        run(2, {arm("B", {1, 2, 3, 4, 5}), arm("A", {1, 2, 3, 4, 5})})},
       {{"A", 2, 5, Interval{5, 5}}, {"B", 2, 5, Interval{5, 5}}},
       // Every pair concordant: phi is 1 and the interval closes on 0.
       {{"A", "B", 20, 0, 0, 0.0, Interval{0, 0}, 1}}},
      {"all discordant one way",
       {run(1, {arm("A", {1, 2, 3, 4, 5, 6}), arm("B", {})})},
       {{"A", 1, 6, std::nullopt}, {"B", 1, 0, std::nullopt}},
       {{"A", "B", 10, 6, 0, 0.6, Interval{0.20052431814176266224, 0.83181967147359308655},
         0.03125}}},
      {"equal discordant counts over two runs",
       {run(1, {arm("A", {1, 2, 3, 4, 5}), arm("B", {1, 2, 3, 6})}),
        run(2, {arm("A", {1, 2, 3}), arm("B", {1, 2, 4, 5})})},
       {{"A", 2, 4, Interval{4 - 12.706204736174704646, 4 + 12.706204736174704646}},
        {"B", 2, 4, Interval{4, 4}}},
       {{"A", "B", 20, 3, 3, 0.0, Interval{-0.22220711227439648106, 0.22220711227439648106}, 1}}},
      {"three runs of one condition",
       {run(1, {arm("A", {1, 2, 3, 4, 5, 6})}), run(2, {arm("A", {1, 2, 3, 4, 5, 6, 7})}),
        run(3, {arm("A", {1, 2, 3, 4, 5})})},
       {{"A", 3, 6, Interval{3.515862288249668929, 8.484137711750331071}}},
       {}},
      {"conditions that never ran together",
       {run(1, {arm("A", {1})}), run(2, {arm("C", {1, 2})})},
       {{"A", 1, 1, std::nullopt}, {"C", 1, 2, std::nullopt}},
       {{"A", "C", 0, 0, 0, std::nullopt, std::nullopt, 1}}},
      {"a cancelled arm and one that never started say nothing of their conditions",
       {run(1, {arm("A", {1, 2}), arm("B", {1}, armStatus::kCancelled),
                arm("C", {}, armStatus::kEnvironmentFailure),
                arm("D", {1, 2, 3}, armStatus::kRunnerError)})},
       {{"A", 1, 2, std::nullopt}, {"D", 1, 3, std::nullopt}},
       {{"A", "D", 10, 0, 1, -0.1, Interval{-0.31471300880170396093, 0.10487569490251784321}, 1}}},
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
      ASSERT_EQ(cond.CI95.has_value(), want.ci95.has_value());
      if (want.ci95) {
        EXPECT_NEAR(cond.CI95->low, want.ci95->low, 1e-12);
        EXPECT_NEAR(cond.CI95->high, want.ci95->high, 1e-12);
      }
    }
    ASSERT_EQ(got.Pairs.size(), c.pairs.size());
    for (std::size_t i = 0; i < c.pairs.size(); ++i) {
      const auto& want = c.pairs[i];
      const auto& pair = got.Pairs[i];
      SCOPED_TRACE(want.x + " and " + want.y);
      EXPECT_EQ(pair.X, want.x);
      EXPECT_EQ(pair.Y, want.y);
      EXPECT_EQ(pair.Pairs, want.pairs);
      EXPECT_EQ(pair.XOnly, want.xOnly);
      EXPECT_EQ(pair.YOnly, want.yOnly);
      EXPECT_EQ(pair.Difference, want.difference);
      EXPECT_NEAR(pair.McNemarP, want.p, 1e-12);
      ASSERT_EQ(pair.CI95.has_value(), want.ci95.has_value());
      if (want.ci95) {
        EXPECT_NEAR(pair.CI95->low, want.ci95->low, 1e-12);
        EXPECT_NEAR(pair.CI95->high, want.ci95->high, 1e-12);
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

TEST(CompareRunsTest, JsonDocument) {
  RunSelection selection;
  selection.Used = {run(1, {arm("A", {1, 2}), arm("B", {1})})};
  selection.Excluded = {{"0123456789abcdef01234567", "mismatch"}};
  const std::string json = toJson(compareRuns(selection, {"T1", "T2"}));
  EXPECT_EQ(json,
            R"({"runs":["000000000000000000000001"],)"
            R"("excluded":[{"run_id":"0123456789abcdef01234567","verdict":"mismatch"}],)"
            R"("protocol":{"benchmark_id":"","zevu_upstream_commit":"","task_packet_sha256":"",)"
            R"("answer_key_sha256":"","conditions_sha256":"","zevu_skill_sha256":""},)"
            R"("conditions":[{"key":"A","label":"Label A","runs":1,"mean_points":2,"ci95":null,)"
            R"("severe_false_supports":0,"tasks":{"T1":{"scored":1,"runs":1},)"
            R"("T2":{"scored":1,"runs":1}}},)"
            R"({"key":"B","label":"Label B","runs":1,"mean_points":1,"ci95":null,)"
            R"("severe_false_supports":0,"tasks":{"T1":{"scored":1,"runs":1},)"
            R"("T2":{"scored":0,"runs":1}}}],)"
            R"("pairs":[{"x":"A","y":"B","pairs":2,"x_only":1,"y_only":0,"difference":0.5,)"
            R"("ci95":[-0.27257278871137747,0.9054687953607992],"mcnemar_p":1}]})");
}

TEST(CompareRunsTest, CsvHasOneRowPerRunConditionAndTask) {
  RunSelection selection;
  selection.Used = {run(1, {arm("B", {2}, armStatus::kCompleted, {"T1"}), arm("A", {1}),
                            arm("C", {1}, armStatus::kCancelled)})};
  EXPECT_EQ(comparisonCsv(selection, {"T1", "T2"}),
            "run_id,started_at,condition,task,claim_status_ok,answer_ok,point,"
            "severe_false_support\r\n"
            "000000000000000000000001,2026-12-01T10:00:00Z,A,T1,true,true,1,false\r\n"
            "000000000000000000000001,2026-12-01T10:00:00Z,A,T2,false,false,0,false\r\n"
            "000000000000000000000001,2026-12-01T10:00:00Z,B,T1,false,false,0,true\r\n"
            "000000000000000000000001,2026-12-01T10:00:00Z,B,T2,true,true,1,false\r\n");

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
  }
  static void TearDownTestSuite() { delete made_; }
  void SetUp() override {
    ASSERT_FALSE(first_.empty());
    ASSERT_FALSE(second_.empty());
    auto loaded = loadBundle(ResourcesView(test_support::bundledResources()));
    ASSERT_TRUE(loaded) << loaded.error().message;
    bundle = std::move(*loaded);
  }

  static TempDir* made_;
  static std::string first_;
  static std::string second_;
  TempDir work;
  Bundle bundle;
};

TempDir* SelectRunsTest::made_ = nullptr;
std::string SelectRunsTest::first_;
std::string SelectRunsTest::second_;

TEST_F(SelectRunsTest, UsesTheRunsThatVerifyAndNamesTheOthers) {
  const std::string changed = test_support::copyFolder(second_, work.file("changed"));
  ASSERT_TRUE(writeWholeFile(joinPath(changed, "arm-A/answers.json"), "{}"));
  const std::string gone = joinPath(work.file("gone"), "20261201T100000Z_" + std::string(24, 'e'));

  auto selection = selectRuns(checkRunFolders({changed, first_, gone}, bundle));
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
  ASSERT_TRUE(selectRuns(checkRunFolders({other}, bundle)));

  auto mixed = selectRuns(checkRunFolders({first_, other}, bundle));
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message, "runs of more than one protocol cannot be compared");
  EXPECT_EQ(mixed.error().kind, ErrorKind::invalidRequest);
}

TEST_F(SelectRunsTest, UsedRunsComeOldestFirst) {
  auto selection = selectRuns(checkRunFolders({second_, first_}, bundle));
  ASSERT_TRUE(selection) << selection.error().message;
  ASSERT_EQ(selection->Used.size(), 2u);
  EXPECT_LE(selection->Used[0].StartedAt, selection->Used[1].StartedAt);
  EXPECT_EQ(selection->Used[0].Arms.size(), 2u) << "the first run made comes first";
}

}  // namespace
}  // namespace zevu
