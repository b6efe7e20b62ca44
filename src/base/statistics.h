// The few statistics the comparison of conditions reports, each computed exactly as it is
// described here so that anyone can recompute it from the same figures:
//   - the mean of a sample with its two-sided 95 % Student t interval,
//     mean ± t(0.975, n − 1) · s / √n with s the sample standard deviation (none for n = 1);
//   - for paired differences dᵢ (one per run, in whole points) the same mean, standard
//     deviation and interval, the exact two-sided sign-flip p-value (the share of the 2ⁿ sign
//     vectors ε with |Σ εᵢdᵢ| ≥ |Σ dᵢ|, counted over integer sums, no sampling) and the
//     difference that many runs would find four times in five,
//     (t(0.975, n − 1) + t(0.80, n − 1)) · s / √n, and the fewest runs that make it small enough;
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

struct MeanEstimate {
  double mean = 0;
  std::optional<Interval> ci95;  // none for a single value
};

// The mean of values (at least one) and its 95 % Student t interval.
MeanEstimate meanWithInterval(std::span<const double> values);

// What paired differences say, one difference per run.
struct PairedEstimate {
  std::int64_t runs = 0;
  std::optional<double> mean;                  // none without runs
  std::optional<double> sd;                    // none for fewer than two runs
  std::optional<Interval> ci95;                // none for fewer than two runs
  std::optional<double> p;                     // none for fewer than two runs
  std::optional<double> detectableDifference;  // none for fewer than two runs or no spread
};

// The estimate of the differences, whole numbers each.
PairedEstimate pairedDifferences(std::span<const std::int64_t> differences);

// The exact two-sided sign-flip p-value of whole-number differences; 1 without any.
double signFlipExactP(std::span<const std::int64_t> differences);

// The difference n runs with this standard deviation of their differences would find four
// times in five at the 5 % level (n ≥ 2).
double detectableDifference(double sd, std::int64_t n);

// The fewest runs, from 2 to most, whose detectableDifference at this standard deviation of the
// differences is at most difference (> 0); nothing when even most runs would not do.
std::optional<std::int64_t> runsNeeded(double sd, double difference, std::int64_t most);

// Holm's step-down adjustment of the p-values given; a missing one stays missing and does not
// count among those adjusted.
std::vector<std::optional<double>> holmAdjusted(std::span<const std::optional<double>> p);

}  // namespace zevu
