#include "base/statistics.h"

#include <algorithm>
#include <cmath>

#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/students_t.hpp>

namespace zevu {
namespace {

// Errors become values rather than exceptions: every caller here passes arguments inside the
// domain, and a result that is not a number shows at once if one ever does not.
using Policy = boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::errno_on_error>,
    boost::math::policies::pole_error<boost::math::policies::errno_on_error>,
    boost::math::policies::overflow_error<boost::math::policies::errno_on_error>,
    boost::math::policies::evaluation_error<boost::math::policies::errno_on_error>>;

}  // namespace

double studentTQuantile(double p, double df) {
  return boost::math::quantile(boost::math::students_t_distribution<double, Policy>(df), p);
}

double chiSquaredQuantile(double p, double df) {
  return boost::math::quantile(boost::math::chi_squared_distribution<double, Policy>(df), p);
}

MeanEstimate meanWithInterval(std::span<const double> values) {
  MeanEstimate out;
  const auto n = static_cast<double>(values.size());
  if (values.empty()) return out;
  double sum = 0;
  for (double v : values) sum += v;
  out.mean = sum / n;
  if (values.size() < 2) return out;
  double squares = 0;
  for (double v : values) squares += (v - out.mean) * (v - out.mean);
  const double s = std::sqrt(squares / (n - 1));
  const double half = studentTQuantile(0.975, n - 1) * s / std::sqrt(n);
  out.ci95 = Interval{out.mean - half, out.mean + half};
  return out;
}

PairedEstimate pairedDifferences(std::span<const std::int64_t> differences, std::int64_t bound) {
  PairedEstimate out;
  out.runs = static_cast<std::int64_t>(differences.size());
  if (differences.empty()) return out;
  std::vector<double> values(differences.begin(), differences.end());
  MeanEstimate mean = meanWithInterval(values);
  out.mean = mean.mean;
  if (values.size() < 2) return out;
  double squares = 0;
  for (double v : values) squares += (v - mean.mean) * (v - mean.mean);
  const double sd = std::sqrt(squares / static_cast<double>(values.size() - 1));
  out.sd = sd;
  out.ci95 = signFlipInterval(differences, bound);
  out.p = signFlipExactP(differences);
  if (sd > 0) {
    const double detectable = detectableDifference(sd, out.runs);
    if (detectable <= static_cast<double>(bound)) out.detectableDifference = detectable;
  }
  return out;
}

double signFlipExactP(std::span<const std::int64_t> differences) {
  // The chance of each sum of εᵢ|dᵢ| over the equally likely sign vectors, built one run at a
  // time; a run with no difference adds nothing either way. The points of one arm are few, so
  // the sums span a short range even at the most runs a comparison takes.
  std::int64_t reach = 0;
  std::int64_t observed = 0;
  for (std::int64_t d : differences) {
    reach += d < 0 ? -d : d;
    observed += d;
  }
  if (observed < 0) observed = -observed;
  std::vector<double> chance(static_cast<std::size_t>(2 * reach + 1), 0.0);
  std::vector<double> next(chance.size(), 0.0);
  const auto at = [reach](std::int64_t sum) { return static_cast<std::size_t>(sum + reach); };
  chance[at(0)] = 1;
  std::int64_t span = 0;  // the sums reached so far lie in [-span, span]
  for (std::int64_t d : differences) {
    const std::int64_t a = d < 0 ? -d : d;
    if (a == 0) continue;
    std::fill(next.begin(), next.end(), 0.0);
    for (std::int64_t sum = -span; sum <= span; ++sum) {
      const double half = chance[at(sum)] / 2;
      if (half == 0) continue;
      next[at(sum + a)] += half;
      next[at(sum - a)] += half;
    }
    chance.swap(next);
    span += a;
  }
  double tail = 0;
  for (std::int64_t sum = -span; sum <= span; ++sum) {
    if (sum >= observed || sum <= -observed) tail += chance[at(sum)];
  }
  return std::min(1.0, tail);
}

Interval signFlipInterval(std::span<const std::int64_t> differences, std::int64_t bound) {
  const auto n = static_cast<std::int64_t>(differences.size());
  const auto whole = static_cast<double>(bound);
  if (n == 0 || smallestSignFlipP(n) >= 0.05) return {-whole, whole};
  // In tenths, every shifted difference is a whole number again, so the same count over
  // integer sums gives each grid point's p; at 0 it is the differences' own p.
  std::vector<std::int64_t> shifted(differences.size());
  const auto kept = [&](std::int64_t tenths) {
    if (tenths == 0) return signFlipExactP(differences) >= 0.05;
    for (std::size_t i = 0; i < differences.size(); ++i) shifted[i] = 10 * differences[i] - tenths;
    return signFlipExactP(shifted) >= 0.05;
  };
  std::int64_t total = 0;
  for (std::int64_t d : differences) total += 10 * d;
  // The grid point nearest the mean (a tie away from zero); its differences sum to at most n/2
  // tenths either way, which no case tried has ever rejected.
  const std::int64_t magnitude = ((total < 0 ? -total : total) * 2 + n) / (2 * n);
  const std::int64_t edge = 10 * bound;
  const std::int64_t centre = std::clamp(total < 0 ? -magnitude : magnitude, -edge, edge);
  std::int64_t high = centre;
  while (high < edge && kept(high + 1)) ++high;
  std::int64_t low = centre;
  while (low > -edge && kept(low - 1)) --low;
  return {static_cast<double>(low) / 10, static_cast<double>(high) / 10};
}

double smallestSignFlipP(std::int64_t n) { return std::ldexp(1.0, static_cast<int>(1 - n)); }

std::int64_t fewestRunsToTellApart(std::int64_t pairs) {
  std::int64_t n = 1;
  while (static_cast<double>(pairs) * smallestSignFlipP(n) >= 0.05) ++n;
  return n;
}

double sdUpperLimit80(double sd, std::int64_t n) {
  const auto df = static_cast<double>(n - 1);
  return sd * std::sqrt(df / chiSquaredQuantile(0.20, df));
}

double detectableDifference(double sd, std::int64_t n) {
  const auto runs = static_cast<double>(n);
  return (studentTQuantile(0.975, runs - 1) + studentTQuantile(0.80, runs - 1)) * sd /
         std::sqrt(runs);
}

std::optional<std::int64_t> runsNeeded(double sd, double difference, std::int64_t fewest,
                                       std::int64_t most) {
  // A few dozen quantiles at most: each n is tried in turn rather than searched for.
  for (std::int64_t n = std::max<std::int64_t>(2, fewest); n <= most; ++n) {
    if (detectableDifference(sd, n) <= difference) return n;
  }
  return std::nullopt;
}

std::vector<std::optional<double>> holmAdjusted(std::span<const std::optional<double>> p) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i]) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return *p[a] < *p[b]; });
  std::vector<std::optional<double>> out(p.size());
  const std::size_t m = order.size();
  double running = 0;  // each adjusted value is at least the one before it
  for (std::size_t rank = 0; rank < m; ++rank) {
    const std::size_t i = order[rank];
    running = std::max(running, std::min(1.0, static_cast<double>(m - rank) * *p[i]));
    out[i] = running;
  }
  return out;
}

}  // namespace zevu
