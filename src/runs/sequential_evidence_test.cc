#include "runs/sequential_evidence.h"

#include <cstring>

#include <gtest/gtest.h>
#include <boost/multiprecision/cpp_int.hpp>
#include <boost/rational.hpp>

namespace zevu {
namespace {

using Exact = boost::rational<boost::multiprecision::cpp_int>;

// The evidence worked out again in exact fractions, for a ρ whose three strengths are exact
// fractions themselves, so that only the doubles' rounding can tell the two apart.
struct ExactEvidence {
  std::array<Exact, 3> q;
  std::int64_t delta;
  std::array<Exact, 3> pPlus{1, 1, 1}, pMinus{1, 1, 1}, fPlus{1, 1, 1}, fMinus{1, 1, 1};

  static Exact factor(const Exact& q, std::int64_t k) {
    if (k == 0) return 1;
    Exact a = 1;
    for (std::int64_t i = 0; i < (k < 0 ? -k : k); ++i) a *= q;
    return k > 0 ? Exact(2) / (1 + a) : 2 * a / (1 + a);
  }
  void add(std::int64_t d) {
    for (int j = 0; j < 3; ++j) {
      pPlus[j] *= factor(q[j], d);
      pMinus[j] *= factor(q[j], -d);
      fPlus[j] *= factor(q[j], delta - d);
      fMinus[j] *= factor(q[j], d + delta);
    }
  }
  Exact e() const {
    return (pPlus[0] + pPlus[1] + pPlus[2] + pMinus[0] + pMinus[1] + pMinus[2]) / 6;
  }
  Exact f(const std::array<Exact, 3>& p) const { return (p[0] + p[1] + p[2]) / 3; }
};

double toDouble(const Exact& value) {
  return static_cast<double>(value.numerator()) / static_cast<double>(value.denominator());
}

TEST(SequentialEvidence, WorkedExamples) {
  // ρ = "0.7788", δ = 1: three points every run differs at run 7 with X higher.
  const double rho = *parseDesignDecimal("0.7788");
  SequentialReplay rising(1, rho, 2);
  const std::optional<std::int64_t> plusThree[] = {6};
  for (int run = 1; run <= 7; ++run) {
    rising.addRun(plusThree);
    const PairState& state = rising.pairs()[0];
    if (run == 6) {
      EXPECT_NEAR(state.e, 12.2139786662, 1e-9);
      EXPECT_FALSE(state.decision.decided());
    }
  }
  const PairState& decided = rising.pairs()[0];
  EXPECT_NEAR(decided.e, 21.8215611312, 1e-9);
  EXPECT_TRUE(decided.decision.differs);
  EXPECT_TRUE(decided.decision.xHigher);
  EXPECT_EQ(decided.decision.decidedAtRun, 7);
  EXPECT_TRUE(rising.allDecided());

  // No difference at all: E stays 1, and the study is within δ at run 6.
  SequentialReplay level(1, rho, 2);
  const std::optional<std::int64_t> zero[] = {0};
  for (int run = 1; run <= 6; ++run) {
    level.addRun(zero);
    const PairState& state = level.pairs()[0];
    EXPECT_EQ(state.e, 1.0);
    if (run == 5) {
      EXPECT_NEAR(state.fPlus, 3.8230692299, 1e-9);
      EXPECT_EQ(state.fPlus, state.fMinus);
      EXPECT_FALSE(state.decision.decided());
    }
  }
  EXPECT_NEAR(level.pairs()[0].fPlus, 5.1709827270, 1e-9);
  EXPECT_TRUE(level.pairs()[0].decision.withinDelta);
  EXPECT_FALSE(level.pairs()[0].decision.differs);
  EXPECT_EQ(level.pairs()[0].decision.decidedAtRun, 6);
}

TEST(SequentialEvidence, AgreesWithExactFractions) {
  // ρ = 1/4 makes √ρ, ρ and ρ² exact in both worlds.
  const std::int64_t deltaHalf = 2;
  PairEvidence evidence(0.25, deltaHalf);
  ExactEvidence exact{{Exact(1, 2), Exact(1, 4), Exact(1, 16)}, deltaHalf};
  for (std::int64_t d : {6, -2, 0, 22, -22, 4, 1, -7, 3, 3}) {
    evidence.addRun(d);
    exact.add(d);
    SCOPED_TRACE(d);
    EXPECT_NEAR(evidence.e(), toDouble(exact.e()), 1e-13 * toDouble(exact.e()));
    EXPECT_NEAR(evidence.fPlus(), toDouble(exact.f(exact.fPlus)),
                1e-13 * toDouble(exact.f(exact.fPlus)));
    EXPECT_NEAR(evidence.fMinus(), toDouble(exact.f(exact.fMinus)),
                1e-13 * toDouble(exact.f(exact.fMinus)));
  }
  // One factor each way, exactly: 2/(1 + 1/8) and 2·(1/8)/(1 + 1/8).
  EXPECT_EQ(betFactor(0.5, 3), 16.0 / 9.0);
  EXPECT_EQ(betFactor(0.5, -3), 2.0 / 9.0);
  EXPECT_EQ(betFactor(0.5, 0), 1.0);
}

TEST(SequentialEvidence, MeanOverEverySignVectorIsOne) {
  // Under no difference every sign of each magnitude is as likely: the mean of E over all of
  // them is exactly 1, which is what keeps "differs" at most one time in twenty.
  const std::int64_t magnitudes[] = {6, 2, 0, 4, 10, 1, 3, 5};
  const double rho = *parseDesignDecimal("0.7788");
  const std::size_t n = std::size(magnitudes);
  Exact exactSum = 0;
  double sum = 0;
  for (std::uint32_t signs = 0; signs < (1u << n); ++signs) {
    PairEvidence evidence(rho, 2);
    ExactEvidence exact{{Exact(1, 2), Exact(1, 4), Exact(1, 16)}, 2};
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t d = (signs >> i & 1) ? -magnitudes[i] : magnitudes[i];
      evidence.addRun(d);
      exact.add(d);
    }
    sum += evidence.e();
    exactSum += exact.e();
  }
  EXPECT_NEAR(sum / static_cast<double>(1u << n), 1.0, 1e-12);
  EXPECT_EQ(exactSum / (1 << n), Exact(1));
}

TEST(SequentialEvidence, HolmAdjustedEvidence) {
  struct Case {
    std::vector<double> e;
    std::vector<double> adjusted;  // worked by hand from the rule
  };
  const Case cases[] = {
      {{30}, {30}},
      // 30: min(30, (30 + 1)/2, (30 + 1 + 2)/3) = 11; 1: min(1, ...) = 1;
      // 2: min(2, (2 + 1)/2, (2 + 1 + 30)/3) = 1.5.
      {{30, 1, 2}, {11, 1, 1.5}},
      {{40, 40}, {40, 40}},
      {{25, 15}, {20, 15}},
      {{1, 1, 1, 1}, {1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(holmAdjustedEvidence(c.e), c.adjusted);
  }
}

TEST(SequentialEvidence, DecisionsStayOnceMadeAndEachPairIsAdjusted) {
  const double rho = *parseDesignDecimal("0.7788");
  SequentialReplay replay(2, rho, 2);
  // Pair 0 climbs past 20 alone at run 7 only once Holm lets it: pair 1 stays near 1, so the
  // adjusted evidence of pair 0 is min(E, (E + ~1)/2) and needs E ≥ 39.
  const std::optional<std::int64_t> run[] = {6, 0};
  std::int64_t decidedAt = 0;
  for (int i = 1; i <= 12 && !decidedAt; ++i) {
    replay.addRun(run);
    if (replay.pairs()[0].decision.differs) decidedAt = i;
  }
  ASSERT_GT(decidedAt, 7);
  EXPECT_EQ(replay.pairs()[0].decision.decidedAtRun, decidedAt);
  EXPECT_TRUE(replay.pairs()[0].decision.xHigher);
  // Then runs against it: the evidence falls, the decision stays, and so does its run.
  const std::optional<std::int64_t> back[] = {-6, std::nullopt};
  for (int i = 0; i < 5; ++i) replay.addRun(back);
  EXPECT_LT(replay.pairs()[0].e, kDiffersEvidence);
  EXPECT_TRUE(replay.pairs()[0].decision.differs);
  EXPECT_EQ(replay.pairs()[0].decision.decidedAtRun, decidedAt);
  EXPECT_LE(replay.anytimeP(0), 1.0 / kDiffersEvidence);
  // A run in which the pair did not count leaves its evidence as it was.
  EXPECT_EQ(replay.pairs()[1].e, 1.0);
  EXPECT_EQ(replay.anytimeP(1), 1.0);
}

TEST(SequentialEvidence, AnytimeInterval) {
  const double rho = *parseDesignDecimal("0.7788");
  // Too few runs to exclude any shift: the whole scale.
  EXPECT_FALSE(anytimeInterval(std::vector<std::int64_t>{6, 6}, rho));
  // Twelve runs three points apart exclude no difference and keep three.
  auto kept = anytimeInterval(std::vector<std::int64_t>(12, 6), rho);
  ASSERT_TRUE(kept);
  EXPECT_GT(kept->lowHalfPoints, 0);
  EXPECT_LE(kept->lowHalfPoints, 6);
  EXPECT_GE(kept->highHalfPoints, 6);
  EXPECT_LT(kept->highHalfPoints, 22);
}

TEST(SequentialEvidence, DesignNumbers) {
  EXPECT_EQ(designRho(1, 2), "0.7788");
  EXPECT_EQ(designRho(11, 0.75), "0.0500");  // clamped from below
  EXPECT_EQ(designRho(0.5, 4), "0.9692");
  EXPECT_EQ(designRho(1, 1e9), "0.9900");  // clamped from above

  struct Case {
    const char* text;
    std::optional<double> value;
  };
  const Case cases[] = {{"0.7788", 0.7788},
                        {"1", 1.0},
                        {"1.5", 1.5},
                        {"0.05", 0.05},
                        {"", std::nullopt},
                        {".", std::nullopt},
                        {"1.", std::nullopt},
                        {"-1", std::nullopt},
                        {"1e3", std::nullopt},
                        {"0.12345", std::nullopt},
                        {"1.2.3", std::nullopt},
                        {" 1", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(parseDesignDecimal(c.text), c.value) << c.text;
  }
}

}  // namespace
}  // namespace zevu
