#include "base/statistics.h"

#include <algorithm>
#include <cmath>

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

PairedEstimate pairedDifferences(std::span<const std::int64_t> differences) {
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
  out.ci95 = mean.ci95;
  out.p = signFlipExactP(differences);
  if (sd > 0) out.detectableDifference = detectableDifference(sd, out.runs);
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

double detectableDifference(double sd, std::int64_t n) {
  const auto runs = static_cast<double>(n);
  return (studentTQuantile(0.975, runs - 1) + studentTQuantile(0.80, runs - 1)) * sd /
         std::sqrt(runs);
}

std::optional<std::int64_t> runsNeeded(double sd, double difference, std::int64_t most) {
  // A few dozen quantiles at most: each n is tried in turn rather than searched for.
  for (std::int64_t n = 2; n <= most; ++n) {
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
