// The few statistics the comparison of conditions reports, each computed exactly as it is
// described here so that anyone can recompute it from the same counts:
//   - the mean of a sample with its two-sided 95 % Student t interval,
//     mean ± t(0.975, n − 1) · s / √n with s the sample standard deviation (none for n = 1);
//   - the Wilson score interval of a proportion, without continuity correction;
//   - Newcombe's hybrid score interval for the difference of two paired proportions (his
//     method 10: Wilson limits for each proportion, combined through the phi coefficient of
//     the 2 × 2 table, taken as 0 when a margin is empty; no continuity correction);
//   - the exact two-sided McNemar p-value, min(1, 2 · P(Binomial(b + c, ½) ≤ min(b, c))).
// The quantile and the binomial tail come from Boost.Math.
//
// Pure functions of their arguments: safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace zevu {

// The normal quantile for a two-sided 95 % interval, to the digits the comparison states.
inline constexpr double kZ95 = 1.959964;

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

// The Wilson score interval, at z, of successes out of trials (trials ≥ 1).
Interval wilsonInterval(std::int64_t successes, std::int64_t trials, double z);

// A 2 × 2 table of paired outcomes: both succeed, only the first, only the second, neither.
struct PairedCounts {
  std::int64_t both = 0;
  std::int64_t firstOnly = 0;
  std::int64_t secondOnly = 0;
  std::int64_t neither = 0;

  std::int64_t total() const { return both + firstOnly + secondOnly + neither; }
};

// Newcombe's method 10 interval, at z, for the difference of the first's and the second's
// proportion of successes; none when the table is empty.
std::optional<Interval> newcombePairedInterval(const PairedCounts& counts, double z);

// The exact two-sided McNemar p-value of the discordant counts b and c; 1 when both are 0.
double mcnemarExactP(std::int64_t b, std::int64_t c);

}  // namespace zevu
