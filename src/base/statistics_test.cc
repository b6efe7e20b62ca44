#include "base/statistics.h"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace zevu {
namespace {

// The reference values were computed apart from this code, at 40 significant digits: the t
// quantiles by solving the t distribution function (the regularised incomplete beta), the
// p-values by counting every sign vector.
constexpr double kTolerance = 1e-12;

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
      {"two runs",
       {2, 4},
       3,
       1.4142135623730950488,
       Interval{-9.706204736174704646, 15.706204736174704646},
       0.5,
       14.082586656645878184},
      // No spread: the interval closes on the mean, and no difference is "detectable".
      {"all equal", {2, 2, 2, 2, 2}, 2, 0, Interval{2, 2}, 0.0625, std::nullopt},
      {"no difference at all", {0, 0, 0}, 0, 0, Interval{0, 0}, 1, std::nullopt},
      {"a mix of signs",
       {3, -1, 2, 0, 4, 1},
       1.5,
       1.8708286933869706928,
       Interval{-0.46331430698032457668, 3.4633143069803245767},
       0.1875,
       2.6656274699435618344},
      {"opposite crashes cancel out",
       {11, -11},
       0,
       15.556349186104045537,
       Interval{-139.76825209792175111, 139.76825209792175111},
       1,
       154.90845322310466003},
      {"twelve runs",
       {1, 2, -3, 5, 0, 2, 1, -1, 4, 2, 3, 0},
       1.3333333333333333333,
       2.1881222058831147191,
       Interval{-0.056933188459851371105, 2.7235998551265180378},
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
    PairedEstimate got = pairedDifferences(c.differences);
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
    EXPECT_EQ(runsNeeded(c.sd, c.difference, 50), c.runs) << c.sd << " " << c.difference;
  }
  EXPECT_EQ(runsNeeded(2, 1, 33), std::nullopt) << "the most runs bounds the search";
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

}  // namespace
}  // namespace zevu
