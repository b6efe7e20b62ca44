#include "base/statistics.h"

#include <algorithm>
#include <cmath>

#include <boost/math/distributions/binomial.hpp>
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

Interval wilsonInterval(std::int64_t successes, std::int64_t trials, double z) {
  const auto n = static_cast<double>(trials);
  const double p = static_cast<double>(successes) / n;
  const double z2 = z * z;
  const double centre = 2 * n * p + z2;
  const double spread = z * std::sqrt(z2 + 4 * n * p * (1 - p));
  const double denominator = 2 * (n + z2);
  // The limits cannot leave [0, 1]; the clamp only removes rounding at the ends.
  return {std::clamp((centre - spread) / denominator, 0.0, 1.0),
          std::clamp((centre + spread) / denominator, 0.0, 1.0)};
}

std::optional<Interval> newcombePairedInterval(const PairedCounts& t, double z) {
  const std::int64_t total = t.total();
  if (total == 0) return std::nullopt;
  const auto n = static_cast<double>(total);
  const double p1 = static_cast<double>(t.both + t.firstOnly) / n;
  const double p2 = static_cast<double>(t.both + t.secondOnly) / n;
  const Interval first = wilsonInterval(t.both + t.firstOnly, total, z);
  const Interval second = wilsonInterval(t.both + t.secondOnly, total, z);

  const auto a = static_cast<double>(t.both);
  const auto b = static_cast<double>(t.firstOnly);
  const auto c = static_cast<double>(t.secondOnly);
  const auto d = static_cast<double>(t.neither);
  const double margins = (a + b) * (c + d) * (a + c) * (b + d);
  const double phi = margins == 0 ? 0 : (a * d - b * c) / std::sqrt(margins);

  const double dl1 = p1 - first.low;
  const double du1 = first.high - p1;
  const double dl2 = p2 - second.low;
  const double du2 = second.high - p2;
  // Each sum of squares is at least (1 - |phi|) times a sum of squares, so never negative but
  // for rounding.
  const double lower = std::sqrt(std::max(0.0, dl1 * dl1 - 2 * phi * dl1 * du2 + du2 * du2));
  const double upper = std::sqrt(std::max(0.0, du1 * du1 - 2 * phi * du1 * dl2 + dl2 * dl2));
  const double difference = (b - c) / n;
  return Interval{difference - lower, difference + upper};
}

double mcnemarExactP(std::int64_t b, std::int64_t c) {
  const std::int64_t discordant = b + c;
  if (discordant == 0) return 1;
  const auto fewer = static_cast<double>(std::min(b, c));
  const double tail = boost::math::cdf(
      boost::math::binomial_distribution<double, Policy>(static_cast<double>(discordant), 0.5),
      fewer);
  return std::min(1.0, 2 * tail);
}

}  // namespace zevu
