#include "base/statistics.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace zevu {
namespace {

// The reference values were computed apart from this code, at 40 significant digits: the t and
// χ² quantiles by solving their distribution functions (the regularised incomplete beta and
// gamma functions), the p-values and the sign-flip intervals by counting every sign vector with
// whole numbers at every tenth of the scale.
constexpr double kTolerance = 1e-12;

constexpr Interval kWholeScale{-11, 11};

TEST(StatisticsTest, StudentTQuantile) {
  const struct {
    double df;
    double quantile;
  } cases[] = {
      {1, 12.706204736174704646}, {2, 4.3026527297494638523},  {4, 2.7764451051977943578},
      {9, 2.2621571627982055426}, {29, 2.0452296421327042982},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(studentTQuantile(0.975, c.df), c.quantile, kTolerance) << "df " << c.df;
  }
}

TEST(StatisticsTest, MeanWithInterval) {
  const struct {
    std::vector<double> values;
    double mean;
    std::optional<Interval> ci95;
  } cases[] = {
      {{6, 7, 5}, 6, Interval{3.515862288249668929, 8.484137711750331071}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       5.5,
       Interval{3.3341494103318303696, 7.6658505896681696304}},
      // No spread: the interval closes on the mean.
      {{4, 4, 4, 4}, 4, Interval{4, 4}},
      // One run gives a mean and no interval.
      {{7}, 7, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "first value " << c.values.front() << ", n " << c.values.size());
    MeanEstimate got = meanWithInterval(c.values);
    EXPECT_DOUBLE_EQ(got.mean, c.mean);
    ASSERT_EQ(got.ci95.has_value(), c.ci95.has_value());
    if (c.ci95) {
      EXPECT_NEAR(got.ci95->low, c.ci95->low, kTolerance);
      EXPECT_NEAR(got.ci95->high, c.ci95->high, kTolerance);
    }
  }
}

TEST(StatisticsTest, PairedDifferences) {
  const struct {
    const char* name;
    std::vector<std::int64_t> differences;
    std::optional<double> mean, sd;
    std::optional<Interval> ci95;
    std::optional<double> p, detectable;
  } cases[] = {
      {"no run", {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      // One run in which the second arm's agent crashed: a mean and nothing to infer from.
      {"one run", {11}, 11, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      // Up to five runs the sign-flip test rejects nothing (2/2ⁿ ≥ 0.05): the interval is the
      // whole scale, and a detectable difference beyond it is none.
      {"two runs", {2, 4}, 3, 1.4142135623730950488, kWholeScale, 0.5, std::nullopt},
      // No spread: no difference is "detectable".
      {"all equal", {2, 2, 2, 2, 2}, 2, 0, kWholeScale, 0.0625, std::nullopt},
      {"no difference at all", {0, 0, 0}, 0, 0, kWholeScale, 1, std::nullopt},
      {"a mix of signs",
       {3, -1, 2, 0, 4, 1},
       1.5,
       1.8708286933869706928,
       Interval{-1.0, 4.0},
       0.1875,
       2.6656274699435618344},
      {"opposite crashes cancel out",
       {11, -11},
       0,
       15.556349186104045537,
       kWholeScale,
       1,
       std::nullopt},
      // p above 0.05 and the interval holding 0, at the tenth it starts from.
      {"twelve runs",
       {1, 2, -3, 5, 0, 2, 1, -1, 4, 2, 3, 0},
       1.3333333333333333333,
       2.1881222058831147191,
       Interval{0.0, 2.7},
       0.080078125,
       1.9433006991302815386},
  };
  auto expectNear = [](const std::optional<double>& got, const std::optional<double>& want,
                       const char* what) {
    ASSERT_EQ(got.has_value(), want.has_value()) << what;
    if (want) {
      EXPECT_NEAR(*got, *want, kTolerance) << what;
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairedEstimate got = pairedDifferences(c.differences, 11);
    EXPECT_EQ(got.runs, static_cast<std::int64_t>(c.differences.size()));
    expectNear(got.mean, c.mean, "mean");
    expectNear(got.sd, c.sd, "sd");
    expectNear(got.p, c.p, "p");
    expectNear(got.detectableDifference, c.detectable, "detectable difference");
    ASSERT_EQ(got.ci95.has_value(), c.ci95.has_value());
    if (c.ci95) {
      EXPECT_NEAR(got.ci95->low, c.ci95->low, kTolerance);
      EXPECT_NEAR(got.ci95->high, c.ci95->high, kTolerance);
    }
  }
}

// The counting over sums against the definition itself: every sign vector, one by one.
TEST(StatisticsTest, SignFlipPMatchesFullEnumeration) {
  const std::vector<std::vector<std::int64_t>> cases = {
      {1},
      {-3, -3},
      {5, -2, 0, 1},
      {11, 11, 11, -11, 0},
      {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
      {7, -1, 3, -2, 2, 6, -5, 4, 0, 1, -9, 10, 3},
  };
  for (const auto& d : cases) {
    std::int64_t observed = 0;
    for (auto v : d) observed += v;
    std::int64_t reached = 0;
    const std::uint64_t vectors = std::uint64_t{1} << d.size();
    for (std::uint64_t signs = 0; signs < vectors; ++signs) {
      std::int64_t sum = 0;
      for (std::size_t i = 0; i < d.size(); ++i) sum += (signs >> i & 1) ? -d[i] : d[i];
      reached += std::llabs(sum) >= std::llabs(observed) ? 1 : 0;
    }
    EXPECT_DOUBLE_EQ(signFlipExactP(d), static_cast<double>(reached) / static_cast<double>(vectors))
        << "first " << d.front() << ", n " << d.size();
  }
  EXPECT_EQ(signFlipExactP({}), 1);
  // At the most runs a comparison takes, all one way: only the two all-equal sign vectors
  // reach the observed sum, 2 / 2^500, far below what sampling could ever show.
  std::vector<std::int64_t> allOneWay(500, 1);
  EXPECT_DOUBLE_EQ(signFlipExactP(allOneWay), std::ldexp(1.0, -499));
}

TEST(StatisticsTest, DetectableDifferenceFromTheQuantiles) {
  // With the reference quantiles t(0.975, 5) and t(0.80, 5), six runs.
  EXPECT_NEAR(detectableDifference(2, 6),
              (2.5705818356363146 + 0.9195437802408262) * 2 / std::sqrt(6.0), kTolerance);
  EXPECT_NEAR(studentTQuantile(0.80, 5), 0.9195437802408262, kTolerance);
}

TEST(StatisticsTest, RunsNeededIsTheFewestRunsThatFindTheDifference) {
  // Worked from t quantiles computed apart from Boost (the regularized incomplete beta function
  // and bisection): n, with the detectable difference at n and at n − 1.
  struct Case {
    double sd, difference;
    std::optional<std::int64_t> runs;
  } cases[] = {
      {0, 1, 2},               // no spread: the fewest runs there can be
      {0.8366, 1, 8},          // 0.964 at 8, 1.060 at 7
      {1.5, 1, 20},            // 0.991 at 20, 1.020 at 19
      {2, 1, 34},              // 0.990 at 34, 1.006 at 33
      {1, 0.5, 34},            // the same ratio
      {0.5, 2, 3},             // 1.548 at 3, 4.979 at 2
      {2.5, 1, std::nullopt},  // 1.011 even at 50
      {3, 0.5, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runsNeeded(c.sd, c.difference, 2, 50), c.runs) << c.sd << " " << c.difference;
  }
  EXPECT_EQ(runsNeeded(2, 1, 2, 33), std::nullopt) << "the most runs bounds the search";
  // The fewest runs the verdict could use is a floor under any spread.
  EXPECT_EQ(runsNeeded(0, 1, 6, 50), 6);
  EXPECT_EQ(runsNeeded(0.5, 2, 6, 50), 6) << "3 by the spread alone";
  EXPECT_EQ(runsNeeded(2, 1, 8, 50), 34) << "the spread asks more than the floor";
}

TEST(StatisticsTest, HolmAdjusted) {
  const struct {
    const char* name;
    std::vector<std::optional<double>> p, adjusted;
  } cases[] = {
      {"three pairs", {0.13, 0.01, 0.04}, {0.13, 0.03, 0.08}},
      // The adjusted values keep the order of the p-values: 0.04 · 1 is raised to 0.03 · 2.
      {"a step kept monotone", {0.01, 0.04, 0.03}, {0.03, 0.06, 0.06}},
      {"capped at 1, a missing p left out", {0.6, std::nullopt, 0.7}, {1, std::nullopt, 1}},
      {"one pair is its own", {0.2}, {0.2}},
      {"ties", {0.02, 0.02}, {0.04, 0.04}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    auto got = holmAdjusted(c.p);
    ASSERT_EQ(got.size(), c.adjusted.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].has_value(), c.adjusted[i].has_value()) << c.name << " " << i;
      if (got[i]) {
        EXPECT_NEAR(*got[i], *c.adjusted[i], kTolerance) << c.name << " " << i;
      }
    }
  }
}

// Every grid point of the scale tested apart from the code: each of the 2ⁿ sign vectors summed
// in whole tenths, and a point kept when at least a twentieth of them reach the observed total
// (compared as whole numbers). The points kept must lie together, the interval must run from the
// first to the last, and 0 must lie in it exactly when p ≥ 0.05.
TEST(StatisticsTest, SignFlipIntervalIsEveryGridPointTheTestKeeps) {
  std::vector<std::vector<std::int64_t>> cases = {
      {3, -1, 2, 0, 4, 1},          {2, 2, 2, 2, 2, 2},  // no spread: only the mean itself is kept
      {11, 11, 11, 11, 11, 11, 11},                      // at the top of the scale
      {-1, -2, -1, -3, -2, -1, -2}, {5, -5, 3, 0, 1, 2, 4, -2},
      {0, 0, 0, 0, 0, 1},           {11, -11, 11, -11, 11, -11},
  };
  // More, drawn by a fixed generator so that a failure can be repeated.
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  const auto next = [&](std::int64_t below) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<std::int64_t>((state >> 33) % static_cast<std::uint64_t>(below));
  };
  for (int i = 0; i < 40; ++i) {
    const std::int64_t n = 6 + next(5);
    const std::int64_t centre = next(23) - 11;
    const std::int64_t spread = std::int64_t{1} + next(6);
    std::vector<std::int64_t> d;
    for (std::int64_t r = 0; r < n; ++r) {
      d.push_back(
          std::clamp(centre + next(2 * spread + 1) - spread, std::int64_t{-11}, std::int64_t{11}));
    }
    cases.push_back(std::move(d));
  }
  for (const auto& d : cases) {
    SCOPED_TRACE(testing::Message() << "first " << d.front() << ", n " << d.size());
    const std::uint64_t vectors = std::uint64_t{1} << d.size();
    std::vector<std::int64_t> kept;
    for (std::int64_t tenths = -110; tenths <= 110; ++tenths) {
      std::int64_t observed = 0;
      for (auto v : d) observed += 10 * v - tenths;
      std::uint64_t reached = 0;
      for (std::uint64_t signs = 0; signs < vectors; ++signs) {
        std::int64_t sum = 0;
        for (std::size_t i = 0; i < d.size(); ++i) {
          const std::int64_t v = 10 * d[i] - tenths;
          sum += (signs >> i & 1) ? -v : v;
        }
        reached += std::llabs(sum) >= std::llabs(observed) ? 1 : 0;
      }
      if (20 * reached >= vectors) kept.push_back(tenths);
    }
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back() - kept.front() + 1, static_cast<std::int64_t>(kept.size()))
        << "the kept points lie together";
    const Interval got = signFlipInterval(d, 11);
    EXPECT_EQ(got, (Interval{static_cast<double>(kept.front()) / 10,
                             static_cast<double>(kept.back()) / 10}));
    EXPECT_EQ(got.low <= 0 && 0 <= got.high, signFlipExactP(d) >= 0.05);
  }
}

TEST(StatisticsTest, SignFlipIntervalAtItsEdges) {
  // Too few runs to reject anything: the whole scale, whatever the differences.
  for (std::size_t n = 1; n <= 5; ++n) {
    EXPECT_EQ(signFlipInterval(std::vector<std::int64_t>(n, 7), 11), kWholeScale) << n;
  }
  // Six runs can reject: the same differences bound it.
  EXPECT_EQ(signFlipInterval(std::vector<std::int64_t>(6, 7), 11), (Interval{7, 7}));
  // At the most runs a comparison takes: exact still, and clear of 0 around a mean of 0.988.
  std::vector<std::int64_t> many;
  for (int i = 0; i < 500; ++i) many.push_back(i % 7 - 2);
  const Interval got = signFlipInterval(many, 11);
  EXPECT_GT(got.low, 0);
  EXPECT_LT(got.low, 0.988);
  EXPECT_GT(got.high, 0.988);
  EXPECT_LT(got.high, 2);
}

TEST(StatisticsTest, TheFewestRunsThatCanTellAPairApart) {
  EXPECT_EQ(smallestSignFlipP(3), 0.25);
  EXPECT_EQ(smallestSignFlipP(5), 0.0625);
  // The smallest p is what runs all one way give.
  for (std::int64_t n = 1; n <= 12; ++n) {
    EXPECT_EQ(smallestSignFlipP(n), signFlipExactP(std::vector<std::int64_t>(n, 3))) << n;
  }
  const struct {
    std::int64_t pairs, runs;
  } cases[] = {
      {1, 6},   // 2/64 = 0.031; 2/32 = 0.0625 at 5
      {3, 7},   // 3 · 2/128 = 0.047; 0.094 at 6
      {6, 8},   // four conditions: 6 · 2/256 = 0.047; 0.094 at 7
      {10, 9},  // 10 · 2/512 = 0.039; 0.078 at 8
  };
  for (const auto& c : cases) EXPECT_EQ(fewestRunsToTellApart(c.pairs), c.runs) << c.pairs;
}

TEST(StatisticsTest, SdUpperLimit) {
  const struct {
    double df, quantile;
  } quantiles[] = {
      {1, 0.06418475466730158024545335},
      {2, 0.4462871026284195115325902},
      {4, 1.648776618065969218759146},
      {9, 5.380053211773292017686831},
  };
  for (const auto& q : quantiles) {
    EXPECT_NEAR(chiSquaredQuantile(0.20, q.df), q.quantile, kTolerance) << q.df;
  }
  // 0.58 from 3 runs plans as 1.23; 2.19 from 5 runs as 3.41.
  EXPECT_NEAR(sdUpperLimit80(0.58, 3), 1.227823166259106934069561565419528422845, kTolerance);
  EXPECT_NEAR(sdUpperLimit80(2.19, 5), 3.411090175399019544276743534064643474437, kTolerance);
  EXPECT_EQ(sdUpperLimit80(0, 4), 0);
}

}  // namespace
}  // namespace zevu
