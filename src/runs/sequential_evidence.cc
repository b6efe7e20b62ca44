/*
 * Computes the betting evidence for each pair of a study and replays the study run by run.
 * PairEvidence keeps twelve running products: four kinds of bet at three strengths, each
 * multiplied by betFactor once per run. SequentialReplay holds one PairEvidence per pair. After
 * each run it recomputes every pair's E, Holm-adjusts them together and folds the results into
 * each PairState's decisions, which only ever turn on. anytimeInterval reuses PairEvidence alone
 * on shifted differences.
 */
#include "runs/sequential_evidence.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "runs/scoring.h"

namespace zevu {

namespace {

// The grid of the anytime interval: half points within the whole scale of a difference.
constexpr std::int64_t kScaleHalfPoints = 2 * kMaxTotalPoints;

}  // namespace

double betPower(double q, std::int64_t k) {
  double a = 1.0;
  for (std::int64_t i = 0; i < k; ++i) a *= q;
  return a;
}

// Both signs share one qᵏ computed from |k|. For q = 0.5 and k = ±3, qᵏ = 0.125, giving 16/9 and
// 2/9; these add to 2, so a bet on +d and one on −d average exactly 1.
double betFactor(double q, std::int64_t k) {
  if (k == 0) return 1.0;
  const double a = betPower(q, k < 0 ? -k : k);
  if (k > 0) return 2.0 / (1.0 + a);
  return (2.0 * a) / (1.0 + a);
}

std::array<double, 3> betStrengths(double rho) { return {std::sqrt(rho), rho, rho * rho}; }

PairEvidence::PairEvidence(double rho, std::int64_t deltaHalfPoints)
    : q_(betStrengths(rho)), delta_(deltaHalfPoints) {}

// With delta 2 and a run of 0, both F bets take the factor 2/(1 + q²), which is above 1 for q
// below 1. This is how level runs build evidence of being within delta while E stays at 1.
void PairEvidence::addRun(std::int64_t halfPoints) {
  for (std::size_t j = 0; j < 3; ++j) {
    pPlus_[j] *= betFactor(q_[j], halfPoints);
    pMinus_[j] *= betFactor(q_[j], -halfPoints);
    fPlus_[j] *= betFactor(q_[j], delta_ - halfPoints);
    fMinus_[j] *= betFactor(q_[j], halfPoints + delta_);
  }
  ++runs_;
}

double PairEvidence::e() const {
  return (((((pPlus_[0] + pPlus_[1]) + pPlus_[2]) + pMinus_[0]) + pMinus_[1]) + pMinus_[2]) / 6;
}

double PairEvidence::fPlus() const { return ((fPlus_[0] + fPlus_[1]) + fPlus_[2]) / 3; }

double PairEvidence::fMinus() const { return ((fMinus_[0] + fMinus_[1]) + fMinus_[2]) / 3; }

bool PairEvidence::xHigher() const {
  return ((pPlus_[0] + pPlus_[1]) + pPlus_[2]) > ((pMinus_[0] + pMinus_[1]) + pMinus_[2]);
}

// Each k sorts the other values ascending so the running sum adds the next smallest; best starts
// at e[k] for s = 1. With {30, 1, 2} and k = 0 this gives min(30, 31/2, 33/3) = 11. An empty span
// gives an empty result.
std::vector<double> holmAdjustedEvidence(std::span<const double> e) {
  std::vector<double> adjusted(e.size());
  for (std::size_t k = 0; k < e.size(); ++k) {
    std::vector<double> others;
    others.reserve(e.size());
    for (std::size_t i = 0; i < e.size(); ++i) {
      if (i != k) others.push_back(e[i]);
    }
    std::sort(others.begin(), others.end());
    double best = e[k];
    double sum = e[k];
    for (std::size_t s = 2; s <= e.size(); ++s) {
      sum += others[s - 2];
      best = std::min(best, sum / static_cast<double>(s));
    }
    adjusted[k] = best;
  }
  return adjusted;
}

SequentialReplay::SequentialReplay(std::size_t pairs, double rho, std::int64_t deltaHalfPoints)
    : evidence_(pairs, PairEvidence(rho, deltaHalfPoints)), states_(pairs) {}

SequentialReplay::SequentialReplay(std::span<const double> rhoPerPair, std::int64_t deltaHalfPoints)
    : states_(rhoPerPair.size()) {
  evidence_.reserve(rhoPerPair.size());
  for (double rho : rhoPerPair) evidence_.emplace_back(rho, deltaHalfPoints);
}

// runs_ rises first, so decidedAtRun records this run's 1-based number. A pair given nothing keeps
// its evidence, but its E still enters the Holm step, and its adjusted value can change through
// the other pairs.
void SequentialReplay::addRun(std::span<const std::optional<std::int64_t>> halfPointsPerPair) {
  ++runs_;
  std::vector<double> e(evidence_.size());
  for (std::size_t k = 0; k < evidence_.size(); ++k) {
    if (k < halfPointsPerPair.size() && halfPointsPerPair[k]) {
      evidence_[k].addRun(*halfPointsPerPair[k]);
    }
    e[k] = evidence_[k].e();
  }
  const std::vector<double> adjusted = holmAdjustedEvidence(e);
  for (std::size_t k = 0; k < evidence_.size(); ++k) {
    PairState& state = states_[k];
    state.e = e[k];
    state.eHolm = adjusted[k];
    state.fPlus = evidence_[k].fPlus();
    state.fMinus = evidence_[k].fMinus();
    state.largestEHolm = std::max(state.largestEHolm, adjusted[k]);
    PairDecision& decision = state.decision;
    const bool wasDecided = decision.decided();
    // "Differs" rests on the Holm-adjusted E, "within delta" on the unadjusted F values. The
    // direction is taken once, on the run "differs" is first reached, and decidedAtRun is kept
    // from the first flag.
    if (!decision.differs && adjusted[k] >= kDiffersEvidence) {
      decision.differs = true;
      decision.xHigher = evidence_[k].xHigher();
    }
    if (!decision.withinDelta && std::min(state.fPlus, state.fMinus) >= kWithinDeltaEvidence) {
      decision.withinDelta = true;
    }
    if (!wasDecided && decision.decided()) decision.decidedAtRun = runs_;
  }
}

bool SequentialReplay::allDecided() const {
  return std::all_of(states_.begin(), states_.end(),
                     [](const PairState& s) { return s.decision.decided(); });
}

// largestEHolm starts at 1 and never falls, so the result is at most 1 and never rises. at throws
// for an index out of range.
double SequentialReplay::anytimeP(std::size_t pair) const {
  return std::min(1.0, 1.0 / states_.at(pair).largestEHolm);
}

// Each shift starts a fresh PairEvidence and is excluded once E reaches the threshold after any
// run. Low is the first kept shift and high the last, so excluded shifts lying between kept ones
// stay inside. With no runs nothing is excluded, and the result is nothing.
std::optional<HalfPointInterval> anytimeInterval(std::span<const std::int64_t> halfPoints,
                                                 double rho) {
  std::optional<HalfPointInterval> kept;
  bool excludedAny = false;
  for (std::int64_t c = -kScaleHalfPoints; c <= kScaleHalfPoints; ++c) {
    // The delta plays no part in E; any value serves.
    PairEvidence evidence(rho, 0);
    bool reached = false;
    for (std::int64_t d : halfPoints) {
      evidence.addRun(d - c);
      if (evidence.e() >= kDiffersEvidence) {
        reached = true;
        break;
      }
    }
    if (reached) {
      excludedAny = true;
      continue;
    }
    if (!kept) kept = HalfPointInterval{c, c};
    kept->highHalfPoints = c;
  }
  if (!excludedAny) return std::nullopt;
  // Every shift excluded cannot happen with E at most 1 near the middle of the differences,
  // but an empty set is still an answer: the narrowest interval there is, at the middle.
  if (!kept) return HalfPointInterval{0, 0};
  return kept;
}

std::string designRho(double deltaPoints, double sdPoints) {
  double rho = std::exp(-deltaPoints / (sdPoints * sdPoints));
  rho = std::clamp(rho, 0.05, 0.99);
  char text[16];
  std::snprintf(text, sizeof text, "%.4f", rho);
  return text;
}

// Tracing "0.7788" gives whole 0, fraction 7788 and scale 10000, then one division. A fifth
// decimal fails because scale is already 10000, and "1." fails with scale still 1. The cap on
// whole keeps whole·scale + fraction within int64.
std::optional<double> parseDesignDecimal(std::string_view text) {
  // Digits with at most one point, nothing else: the design's own way of writing a number,
  // read by hand so that no locale or exponent can change it.
  std::int64_t whole = 0;
  std::int64_t fraction = 0;
  std::int64_t scale = 1;
  bool point = false;
  bool digits = false;
  for (char c : text) {
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    digits = true;
    if (point) {
      if (scale >= 10000) return std::nullopt;
      fraction = fraction * 10 + (c - '0');
      scale *= 10;
    } else {
      if (whole > 1000000) return std::nullopt;
      whole = whole * 10 + (c - '0');
    }
  }
  if (!digits || (point && scale == 1)) return std::nullopt;
  // One rounding only: the decimal as a fraction, divided once.
  return static_cast<double>(whole * scale + fraction) / static_cast<double>(scale);
}

}  // namespace zevu
