#include "base/statistics.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace zevu {
namespace {

// The reference values were computed apart from this code, at 40 significant digits: the t
// quantile by solving the t distribution function (the regularised incomplete beta) for
// 0.975, the Wilson limits as the roots of their quadratic, the binomial tails as sums of
// binomial coefficients.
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

TEST(StatisticsTest, WilsonInterval) {
  const struct {
    std::int64_t successes, trials;
    Interval expected;
  } cases[] = {
      {0, 10, {0, 0.27753280302605771909}},
      {10, 10, {0.72246719697394228091, 1}},
      {3, 10, {0.1077912665563939946, 0.60322185465402909303}},
  };
  for (const auto& c : cases) {
    Interval got = wilsonInterval(c.successes, c.trials, kZ95);
    EXPECT_NEAR(got.low, c.expected.low, kTolerance) << c.successes << "/" << c.trials;
    EXPECT_NEAR(got.high, c.expected.high, kTolerance) << c.successes << "/" << c.trials;
  }
}

TEST(StatisticsTest, NewcombePairedInterval) {
  const struct {
    const char* name;
    PairedCounts counts;
    Interval expected;
  } cases[] = {
      {"mostly concordant, first ahead",
       {36, 12, 2, 0},
       {0.056929582769202999724, 0.34042760412234456131}},
      {"all discordant one way, an empty margin",
       {0, 6, 0, 4},
       {0.20052431814176266224, 0.83181967147359308655}},
      {"equal discordant counts", {5, 3, 3, 9}, {-0.22220711227439648106, 0.22220711227439648106}},
      {"both always succeed", {10, 0, 0, 0}, {-0.27753280302605771909, 0.27753280302605771909}},
      {"both always fail", {0, 0, 0, 10}, {-0.27753280302605771909, 0.27753280302605771909}},
      {"only the first ever succeeds", {0, 6, 0, 0}, {0.44798395088026137996, 1}},
      {"negative phi", {20, 7, 2, 1}, {-0.028338194253527552238, 0.35301543441057811873}},
  };
  for (const auto& c : cases) {
    auto got = newcombePairedInterval(c.counts, kZ95);
    ASSERT_TRUE(got) << c.name;
    EXPECT_NEAR(got->low, c.expected.low, kTolerance) << c.name;
    EXPECT_NEAR(got->high, c.expected.high, kTolerance) << c.name;
  }
  EXPECT_FALSE(newcombePairedInterval({}, kZ95)) << "an empty table has no interval";
}

TEST(StatisticsTest, McNemarExactP) {
  const struct {
    std::int64_t b, c;
    double p;
  } cases[] = {
      {6, 0, 0.03125},    // 2 / 2^6
      {0, 6, 0.03125},    // the same, the other way
      {7, 2, 0.1796875},  // 2 · 46 / 512
      {3, 3, 1},          // equal counts: twice the tail passes 1
      {0, 0, 1},          // no discordant pair
      {30, 12, 0.0079158973348967265338},
      {1, 0, 1},  // 2 · ½
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(mcnemarExactP(c.b, c.c), c.p, kTolerance) << c.b << " and " << c.c;
  }
}

}  // namespace
}  // namespace zevu
