// The design of a study that stops when its question is decided, declared before its first
// run and written into STUDY.json: the pairs of conditions it decides, the smallest difference
// that matters, per pair the spread it plans with and the bets' ρ, and the most runs it may
// take. Also its digest, which every run of such a study records, so that a design published
// before run 1 can be held against the runs afterwards, and the replay of its decisions from
// the runs' receipts (sequential_evidence.h has the arithmetic).
//
// Plain values and pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "runs/records.h"
#include "runs/sequential_evidence.h"

namespace zevu {

inline constexpr std::string_view kSequentialDesignKind =
    "org.vexlo.zevu-lab.design.signflip-betting.v1";
// Written as the design states them; the thresholds they set are in sequential_evidence.h.
inline constexpr std::string_view kDesignAlpha = "0.05";
inline constexpr std::string_view kDesignFutilityAlpha = "0.2";
// The fewest and most runs a design may allow, and the spread a pair is planned with when the
// history holds fewer than two runs of it, within the bounds any planned spread is kept to.
inline constexpr std::int64_t kMinDesignRuns = 2;
inline constexpr std::int64_t kMaxDesignRuns = 50;
inline constexpr double kDefaultDesignSD = 2;
inline constexpr double kMinDesignSD = 0.75;
inline constexpr double kMaxDesignSD = 4;
// How far a written ρ may lie from the one its delta and spread give.
inline constexpr double kRhoTolerance = 1e-4;

// What the design plans one pair with.
struct DesignPairPlan {
  std::string SDPoints;                 // at most four decimals
  std::vector<std::string> SDFromRuns;  // the run folders the spread was taken from
  std::string Rho;                      // exactly four decimals
};

struct StudyDesign {
  std::string Kind{kSequentialDesignKind};
  std::vector<std::pair<std::string, std::string>> Pairs;  // X before Y in key order
  std::string Alpha{kDesignAlpha};
  std::string FutilityAlpha{kDesignFutilityAlpha};
  std::string DeltaPoints;                     // the shortest decimal: "1", "1.5"
  std::map<std::string, DesignPairPlan> Plan;  // by pairKey
  std::int64_t MaxRuns = 0;
  bool DropDecidedConditions = false;
};

// "X-Y", the name of a pair in a design's plan.
std::string pairKey(const std::string& x, const std::string& y);

void appendJson(JsonWriter& writer, const StudyDesign& value);

// X's total points − Y's in run, when both of their arms counted (comparison.h's rule).
std::optional<std::int64_t> pointsDifference(const receipt& run, const std::string& x,
                                             const std::string& y);

// The SHA-256 of the design written compact, as lower-case hex.
std::string designDigest(const StudyDesign& design);

// Reads a design as appendJson writes it; the error names the first member at fault.
[[nodiscard]] Result<StudyDesign> readDesign(const JsonValue& value);

// What a start request asks of a design; the rest is planned.
struct DesignRequest {
  std::optional<std::vector<std::pair<std::string, std::string>>> Pairs;  // every pair if none
  double DeltaPoints = 0;
  std::int64_t MaxRuns = 0;
  bool DropDecidedConditions = false;
};

// The spread of a pair's per-run differences over the verified runs of the protocol in use,
// with the runs it came from; nothing with fewer than two.
struct PairSpread {
  double sd = 0;
  std::vector<std::string> runs;
};
using SpreadOf =
    std::function<std::optional<PairSpread>(const std::string& x, const std::string& y)>;

// The design for arms (validated, in key order) as request asks: each pair's two keys among
// arms, put in key order, none twice; every arm in a pair; delta a multiple of 0.5 from 0.5 to
// 11; 2 to 50 runs. Fails as an invalid request with a text meant for the visitor.
[[nodiscard]] Result<StudyDesign> planDesign(const std::vector<std::string>& arms,
                                             const DesignRequest& request,
                                             const SpreadOf& spreadOf);

// The faults of a design read back from a file, as findings: ρ that its delta and spread do
// not give, and numbers not written as a design writes them. None for a sound design.
std::vector<std::string> designFaults(const StudyDesign& design);

// The decisions of design over the receipts of its runs, in the order the study ran them.
SequentialReplay replayDesign(const StudyDesign& design, const std::vector<receipt>& runs);

// What a study says of one declared pair after the runs replayed so far: "decision" is
// "differs", "within_delta", "both" or null, "direction" the key of the higher condition once
// the pair differs, "anytime_p" min(1, 1/the largest adjusted evidence so far).
struct DesignPairFigures {
  std::string X;
  std::string Y;
  double E = 1;
  double EHolm = 1;
  double FPlus = 1;
  double FMinus = 1;
  double AnytimeP = 1;
  std::optional<std::string> Decision;
  std::optional<std::int64_t> DecidedAtRun;
  std::optional<std::string> Direction;
};
void appendJson(JsonWriter& writer, const DesignPairFigures& value);

std::vector<DesignPairFigures> designFigures(const StudyDesign& design,
                                             const SequentialReplay& replay);

// The conditions a run of design should run after replay: all of arms, less, with
// drop_decided_conditions, each condition all of whose declared pairs are decided.
std::vector<std::string> conditionsToRun(const StudyDesign& design,
                                         const std::vector<std::string>& arms,
                                         const SequentialReplay& replay);

}  // namespace zevu
