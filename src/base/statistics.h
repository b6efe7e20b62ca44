// The few statistics the comparison of conditions reports, each computed exactly as it is
// described here so that anyone can recompute it from the same figures:
//   - the mean of a sample with its two-sided 95 % Student t interval,
//     mean ± t(0.975, n − 1) · s / √n with s the sample standard deviation (none for n = 1);
//   - for paired differences dᵢ (one per run, in whole points) their mean and standard
//     deviation, the exact two-sided sign-flip p-value (the share of the 2ⁿ sign vectors ε with
//     |Σ εᵢdᵢ| ≥ |Σ dᵢ|, counted over integer sums, no sampling), the 95 % interval of that same
//     test (the shifts c on a grid of tenths whose dᵢ − c it does not reject at 5 %), and the
//     difference that many runs would find four times in five,
//     (t(0.975, n − 1) + t(0.80, n − 1)) · s / √n, and the fewest runs that make it small enough;
//   - the smallest p the sign-flip test can give n runs (2/2ⁿ), and so the fewest runs at which
//     Holm over m pairs could reject at all;
//   - the one-sided 80 % upper confidence limit of a standard deviation, s·√((n − 1)/χ²(0.20,
//     n − 1)), to plan with rather than s itself;
//   - Holm's step-down adjustment of several p-values.
// The quantiles come from Boost.Math.
//
// Pure functions of their arguments: safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zevu {

struct Interval {
  double low = 0;
  double high = 0;
  friend bool operator==(const Interval&, const Interval&) = default;
};

// The p-quantile of Student's t distribution with df degrees of freedom (df ≥ 1, 0 < p < 1).
double studentTQuantile(double p, double df);

// The p-quantile of the χ² distribution with df degrees of freedom (df ≥ 1, 0 < p < 1).
double chiSquaredQuantile(double p, double df);

struct MeanEstimate {
  double mean = 0;
  std::optional<Interval> ci95;  // none for a single value
};

// The mean of values (at least one) and its 95 % Student t interval.
MeanEstimate meanWithInterval(std::span<const double> values);

// What paired differences say, one difference per run.
struct PairedEstimate {
  std::int64_t runs = 0;
  std::optional<double> mean;    // none without runs
  std::optional<double> sd;      // none for fewer than two runs
  std::optional<Interval> ci95;  // the sign-flip interval; none for fewer than two runs
  std::optional<double> p;       // none for fewer than two runs
  // None for fewer than two runs, no spread, or above the scale's bound.
  std::optional<double> detectableDifference;
};

// The estimate of the differences, whole numbers each, on a scale from −bound to bound.
PairedEstimate pairedDifferences(std::span<const std::int64_t> differences, std::int64_t bound);

// The exact two-sided sign-flip p-value of whole-number differences; 1 without any.
double signFlipExactP(std::span<const std::int64_t> differences);

// The 95 % interval of the sign-flip test of differences (at least one, each within ±bound):
// the shifts c, on the grid of tenths from −bound to bound, for which signFlipExactP of the
// dᵢ − c (counted in tenths, so each grid point is as exact as p itself) is at least 0.05. Its
// ends are found by stepping outward from the grid point nearest the mean until a point is
// rejected or the scale ends. The points the test keeps lie together, so 0 lies in it exactly
// when p ≥ 0.05 (the tests check both against every grid point). With too few runs to reject
// anything (2/2ⁿ ≥ 0.05) it is the whole scale, [−bound, bound].
Interval signFlipInterval(std::span<const std::int64_t> differences, std::int64_t bound);

// The smallest p the sign-flip test can give n runs (n ≥ 1): 2/2ⁿ, when no difference is 0.
double smallestSignFlipP(std::int64_t n);

// The fewest runs whose smallest sign-flip p, multiplied by pairs (pairs ≥ 1) as Holm's first
// step multiplies the smallest of that many, is below 0.05: under it no pair can be told apart.
std::int64_t fewestRunsToTellApart(std::int64_t pairs);

// The one-sided 80 % upper confidence limit of a standard deviation sd taken from n ≥ 2 values:
// sd · √((n − 1) / χ²(0.20, n − 1)).
double sdUpperLimit80(double sd, std::int64_t n);

// The difference n runs with this standard deviation of their differences would find four
// times in five at the 5 % level (n ≥ 2).
double detectableDifference(double sd, std::int64_t n);

// The fewest runs, from fewest (at least 2) to most, whose detectableDifference at this standard
// deviation of the differences is at most difference (> 0); nothing when even most runs would
// not do.
std::optional<std::int64_t> runsNeeded(double sd, double difference, std::int64_t fewest,
                                       std::int64_t most);

// Holm's step-down adjustment of the p-values given; a missing one stays missing and does not
// count among those adjusted.
std::vector<std::optional<double>> holmAdjusted(std::span<const std::optional<double>> p);

}  // namespace zevu
