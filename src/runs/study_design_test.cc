/*
 * Checks the study design from end to end: planDesign turns a request and a history of spreads
 * into a design, appendJson and readDesign round-trip it to the same compact text whose SHA-256 is
 * its digest, designFaults flags hand edits, and replayDesign with conditionsToRun decides pairs
 * from receipts. Receipts here are built by hand with just two arms, A and D.
 */
#include "runs/study_design.h"

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "platform/digest.h"

namespace zevu {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Builds a request that leaves DropDecidedConditions false.
DesignRequest request(double delta, std::int64_t maxRuns,
                      std::optional<Pairs> pairs = std::nullopt) {
  DesignRequest r;
  r.Pairs = std::move(pairs);
  r.DeltaPoints = delta;
  r.MaxRuns = maxRuns;
  return r;
}

// With no history, the pair is planned at the default spread of 2, so ρ = exp(−1/2²) ≈ 0.7788 for
// a delta of 1.
TEST(StudyDesign, PlannedAndWrittenAsDeclared) {
  auto design = planDesign({"A", "D"}, request(1, 20), {});
  ASSERT_TRUE(design) << design.error().message;
  const std::string compact =
      R"({"kind":"org.vexlo.zevu-lab.design.signflip-betting.v1","pairs":[["A","D"]],)"
      R"("alpha":"0.05","futility_alpha":"0.2","delta_points":"1",)"
      R"("plan":{"A-D":{"sd_points":"2","sd_from_runs":[],"rho":"0.7788"}},)"
      R"("max_runs":20,"drop_decided_conditions":false})";
  // The written key order is fixed, and the digest is taken over exactly these bytes, so any
  // change in order or spacing changes every run's recorded digest.
  EXPECT_EQ(toJson(*design), compact);
  EXPECT_EQ(designDigest(*design), sha256Hex(compact));

  auto parsed = parseJson(compact);
  ASSERT_TRUE(parsed);
  auto read = readDesign(*parsed);
  ASSERT_TRUE(read) << read.error().message;
  // Reading back and writing again must give identical text, or a design read from STUDY.json
  // would no longer match its published digest.
  EXPECT_EQ(toJson(*read), compact);
  EXPECT_TRUE(designFaults(*read).empty());
}

TEST(StudyDesign, PairsAndSpreads) {
  // The history's spread where it has one, clamped, with the runs it came from.
  SpreadOf spreads = [](const std::string& x, const std::string& y) -> std::optional<PairSpread> {
    if (x == "A" && y == "B") return PairSpread{0.5774, {"run-1", "run-2", "run-3"}};
    if (x == "B" && y == "D") return PairSpread{2.1909, {"run-1", "run-2"}};
    return std::nullopt;
  };
  // The pairs are asked for out of order and D before B; the design puts each pair's keys in key
  // order and sorts the pairs. A-B's history spread of 0.5774 is clamped up to the minimum of
  // 0.75, while B-D's 2.1909 lies within bounds and stays.
  auto design =
      planDesign({"A", "B", "D"}, request(1.5, 30, Pairs{{"D", "B"}, {"A", "B"}}), spreads);
  ASSERT_TRUE(design) << design.error().message;
  EXPECT_EQ(design->Pairs, (Pairs{{"A", "B"}, {"B", "D"}}));
  EXPECT_EQ(design->DeltaPoints, "1.5");
  EXPECT_EQ(design->Plan.at("A-B").SDPoints, "0.75");
  EXPECT_EQ(design->Plan.at("A-B").Rho, "0.0695");  // exp(−1.5/0.5625)
  EXPECT_EQ(design->Plan.at("A-B").SDFromRuns.size(), 3u);
  EXPECT_EQ(design->Plan.at("B-D").SDPoints, "2.1909");
  EXPECT_EQ(design->Plan.at("B-D").Rho, "0.7316");

  // Every pair by default.
  auto every = planDesign({"A", "B", "C", "D"}, request(1, 10), {});
  ASSERT_TRUE(every);
  // Four arms with no pairs named give every pair, 4·3/2 = 6.
  EXPECT_EQ(every->Pairs.size(), 6u);
  EXPECT_EQ(every->Plan.at("C-D").Rho, "0.7788");
}

// Every refusal is an invalid request whose message is meant for the visitor. A pair may not name
// a condition outside arms, and 0.75 fails because it is not a multiple of 0.5.
TEST(StudyDesign, RefusesWhatCannotBeDeclared) {
  struct Case {
    std::vector<std::string> arms;
    DesignRequest request;
    const char* error;
  };
  const Case cases[] = {
      {{"A", "D"},
       request(1, 20, Pairs{{"A", "C"}}),
       "each pair must name two different chosen conditions"},
      {{"A", "D"},
       request(1, 20, Pairs{{"A", "A"}}),
       "each pair must name two different chosen conditions"},
      {{"A", "D"}, request(1, 20, Pairs{{"A", "D"}, {"D", "A"}}), "a pair is named twice"},
      {{"A", "B", "D"},
       request(1, 20, Pairs{{"A", "D"}}),
       "every chosen condition must be in a declared pair"},
      {{"A", "D"}, request(1, 20, Pairs{}), "a study that stops when decided needs a pair"},
      {{"A", "D"},
       request(0.75, 20),
       "the difference that matters must be a multiple of 0.5 from 0.5 to 11"},
      {{"A", "D"},
       request(0, 20),
       "the difference that matters must be a multiple of 0.5 from 0.5 to 11"},
      {{"A", "D"},
       request(11.5, 20),
       "the difference that matters must be a multiple of 0.5 from 0.5 to 11"},
      {{"A", "D"}, request(1, 1), "the most runs must be from 2 to 50"},
      {{"A", "D"}, request(1, 51), "the most runs must be from 2 to 50"},
  };
  for (const auto& c : cases) {
    auto design = planDesign(c.arms, c.request, {});
    ASSERT_FALSE(design) << c.error;
    EXPECT_EQ(design.error().message, c.error);
    EXPECT_EQ(design.error().kind, ErrorKind::invalidRequest);
  }
}

TEST(StudyDesign, FaultsOfAnEditedDesign) {
  auto design = *planDesign({"A", "D"}, request(1, 20), {});
  design.Plan.at("A-D").Rho = "0.5000";
  auto faults = designFaults(design);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0], "design: rho of A-D is 0.5000, recomputed 0.7788");

  design = *planDesign({"A", "D"}, request(1, 20), {});
  design.Plan.at("A-D").SDPoints = "9";
  design.MaxRuns = 80;
  // Editing the spread and the cap together gives two findings.
  EXPECT_EQ(designFaults(design).size(), 2u);
}

// Both arms are completed by default; cancelling D makes the run contribute no difference for A-D.
receipt runWith(std::int64_t a, std::int64_t d, bool dCounted = true) {
  receipt r;
  armReceipt armA;
  armA.Arm = "A";
  armA.Status = armStatus::kCompleted;
  armA.Score.TotalPoints = a;
  armReceipt armD = armA;
  armD.Arm = "D";
  armD.Score.TotalPoints = d;
  if (!dCounted) armD.Status = armStatus::kCancelled;
  r.Arms = {armA, armD};
  return r;
}

TEST(StudyDesign, ReplayDecidesFromTheReceipts) {
  auto design = *planDesign({"A", "D"}, request(1, 20), {});
  // Seven runs three points apart decide at the seventh; a run in which D did not count adds
  // nothing.
  std::vector<receipt> runs(7, runWith(9, 6));
  // The uncounted run is inserted as the third receipt. Decision run numbers still count it, so
  // the seventh counted run is run 8.
  runs.insert(runs.begin() + 2, runWith(11, 0, false));
  SequentialReplay replay = replayDesign(design, runs);
  const PairState& pair = replay.pairs()[0];
  EXPECT_TRUE(pair.decision.differs);
  EXPECT_TRUE(pair.decision.xHigher);
  EXPECT_EQ(pair.decision.decidedAtRun, 8);
  EXPECT_NEAR(pair.e, 21.8215611312, 1e-9);

  EXPECT_EQ(conditionsToRun(design, {"A", "D"}, replay), (std::vector<std::string>{"A", "D"}));
  design.DropDecidedConditions = true;
  // With dropping on, both A and D are left out, since the only declared pair is decided.
  EXPECT_TRUE(conditionsToRun(design, {"A", "D"}, replay).empty());
}

}  // namespace
}  // namespace zevu
