// The arithmetic of a study that may stop as soon as its question is decided: for each declared
// pair of conditions, evidence against "no difference" and against "a difference of at least
// delta", updated after every run, and the decisions it supports.
//
// The evidence is a bet on the sign of each run's difference dᵢ (X's total points − Y's) at
// three strengths, q₁ = √ρ, q₂ = ρ and q₃ = ρ², taken in equal parts. A run multiplies each
// bet by factor(q, k), where k is twice the difference it bets on (so a half point is a whole
// step) and
//   factor(q, 0) = 1;  factor(q, k) = 2/(1 + qᵏ) for k > 0;  factor(q, k) = 2qᵏ/(1 + qᵏ) for k < 0,
// qᵏ taken as 1.0 multiplied by q |k| times, left to right. Under "no difference", each dᵢ as
// likely +d as −d given the past, every bet keeps a mean of 1 whatever the magnitudes, so E
// (the mean of the six bets on dᵢ and on −dᵢ) exceeds 20 with probability at most 1/20 at any
// run the study may stop at. F⁺ bets on δ − dᵢ (evidence that X is not δ or more above Y) and
// F⁻ on dᵢ + δ.
//
// Every figure is computed in IEEE doubles in exactly the order written here, with no
// contraction into fused multiply-adds, so that Linux, Windows and the verifier agree to the
// last bit; the design's ρ is used as it is written (4 decimals), never recomputed.
//
// Plain values and pure functions: safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zevu {

// Evidence at or above this decides that a pair differs (1/alpha, alpha = 0.05)...
inline constexpr double kDiffersEvidence = 20;
// ...and at or above this, that it differs by less than delta (1/futility_alpha, 0.2).
inline constexpr double kWithinDeltaEvidence = 5;

// qᵏ as 1.0 multiplied by q k times (k ≥ 0), left to right.
double betPower(double q, std::int64_t k);

// What one run does to a bet of strength q on a difference of k half points.
double betFactor(double q, std::int64_t k);

// The three strengths of the bets for the design's ρ: √ρ, ρ and ρ·ρ.
std::array<double, 3> betStrengths(double rho);

// One pair's evidence after the runs added so far.
class PairEvidence {
 public:
  // rho as the design writes it; delta in half points (2δ).
  PairEvidence(double rho, std::int64_t deltaHalfPoints);

  // Adds a run in which both conditions counted, whose difference is halfPoints/2 points.
  void addRun(std::int64_t halfPoints);

  std::int64_t runs() const { return runs_; }
  // Evidence of a difference in either direction.
  double e() const;
  // Evidence that X is not delta or more above Y, and that Y is not delta or more above X.
  double fPlus() const;
  double fMinus() const;
  // Whether the bets on X above Y have won more than those on Y above X.
  bool xHigher() const;

 private:
  std::array<double, 3> q_;
  std::int64_t delta_;
  std::int64_t runs_ = 0;
  std::array<double, 3> pPlus_{1, 1, 1};
  std::array<double, 3> pMinus_{1, 1, 1};
  std::array<double, 3> fPlus_{1, 1, 1};
  std::array<double, 3> fMinus_{1, 1, 1};
};

// Holm's step-down rule for evidence over m pairs: pair k's adjusted evidence is the least,
// over s = 1..m, of (E_k + the s − 1 smallest E of the other pairs, added smallest first)/s.
std::vector<double> holmAdjustedEvidence(std::span<const double> e);

// What is decided of a pair: that it differs, that it differs by less than delta, or both.
struct PairDecision {
  bool differs = false;
  bool withinDelta = false;
  std::optional<std::int64_t> decidedAtRun;  // 1-based, among the study's runs
  bool xHigher = false;                      // the direction, once it differs
  bool decided() const { return differs || withinDelta; }
};

// A pair's figures after the runs replayed so far.
struct PairState {
  double e = 1;
  double eHolm = 1;
  double fPlus = 1;
  double fMinus = 1;
  double largestEHolm = 1;  // so far; the anytime p is min(1, 1/this)
  PairDecision decision;
};

// Replays the runs of a study in order, one run at a time: per run, per declared pair, the
// difference in half points when both conditions counted in that run, else nothing. Decisions
// once made stay.
class SequentialReplay {
 public:
  SequentialReplay(std::size_t pairs, double rho, std::int64_t deltaHalfPoints);
  // Per pair, each with its own ρ (the design plans each pair apart).
  SequentialReplay(std::span<const double> rhoPerPair, std::int64_t deltaHalfPoints);

  void addRun(std::span<const std::optional<std::int64_t>> halfPointsPerPair);

  std::int64_t runs() const { return runs_; }
  const std::vector<PairState>& pairs() const { return states_; }
  bool allDecided() const;
  double anytimeP(std::size_t pair) const;

 private:
  std::vector<PairEvidence> evidence_;
  std::vector<PairState> states_;
  std::int64_t runs_ = 0;
};

// The anytime 95 % interval of a pair on the half-point grid within [−11, 11]: the shifts c
// for which the evidence E of the differences dᵢ − c never reached kDiffersEvidence after any
// run. Nothing when no shift of the grid is excluded (the whole scale).
struct HalfPointInterval {
  std::int64_t lowHalfPoints = 0;
  std::int64_t highHalfPoints = 0;
};
std::optional<HalfPointInterval> anytimeInterval(std::span<const std::int64_t> halfPoints,
                                                 double rho);

// ρ = exp(−δ/sd²) clamped to [0.05, 0.99], written with exactly four decimals ("0.7788").
std::string designRho(double deltaPoints, double sdPoints);

// The number a design writes with at most four decimals as a double, or nothing when text is
// not a plain decimal (digits, one optional point, no sign or exponent).
std::optional<double> parseDesignDecimal(std::string_view text);

}  // namespace zevu
