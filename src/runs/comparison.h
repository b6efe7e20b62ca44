// The comparison of conditions across runs: which runs of a selection may be used (those that
// verify, all of one protocol, and for a study those its STUDY.json lists), and what they say
// of each condition and of each pair of conditions, computed as base/statistics.h describes:
//   - per condition: the runs it ran in, the mean of its total points with its 95 % t interval
//     (kept within the 0 to 11 scale), its severe false supports, and per task how many of its
//     runs scored the task's point;
//   - per pair (X, Y), X before Y in key order, over the runs in which both ran: the run is the
//     unit, since the ten tasks of an arm come from one agent call and move together. With
//     dᵢ = X's total points − Y's in run i: their mean and standard deviation, the exact
//     sign-flip p-value and the 95 % interval of that same test (the whole −11 to 11 scale when
//     too few runs could reject anything), that p adjusted by Holm over the pairs that have one,
//     and the difference that many runs would likely find: none when it is more than the scale,
//     or when no p these runs could give would pass 0.05 after Holm's first step (2/2ⁿ times
//     the pairs with a p). x_only and y_only (tasks X scored and Y missed in those runs, and the
//     reverse) only describe; nothing is inferred from tasks.
//   - what each condition cost, by the same rules: per condition, the mean tokens (over its arms
//     whose agent reported a count) and the mean duration of its arms, each with its 95 % t
//     interval, cut at 0; per pair, over the runs in which both counted, the mean of the per-run
//     differences X − Y in tokens (over the runs in which both reported a count) and in
//     duration, each with its 95 % t interval.
// An interval limit moved in to its scale's end is named in the interval's ci95_cut_at.
// An arm counts as its condition having run when the agent ran to its end, whether it exited
// cleanly ("completed") or not ("runner_error"): its score is the condition's result, the
// default score of an arm whose agent was charged for tampering included. An arm
// that was cancelled, or that never started for want of its folder, says nothing of its
// condition and is left out.
//
// Failures are shown beside that rule, never hidden by it: per condition, how many of its arms
// in the used runs did not complete, by status; per task (and for the T5 file point) how many
// of the counted arms that scored it ended in a runner error; and, where runner errors make
// them differ, the condition's mean over its completed arms and each pair's figures over the
// runs in which both arms completed, so a reader sees what the failures did.
//
// The service (api/compare_handlers) and zevu-lab-verify -compare both use it, so the same
// selection gives the same document. Plain functions of the files and a const bundle: safe
// from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"
#include "base/statistics.h"
#include "runs/records.h"
#include "runs/verify.h"

namespace zevu {

// The most runs one comparison takes, as many as the history lists.
inline constexpr std::size_t kCompareRunLimit = 500;

// A run folder of the selection that is not used, with the verdict that kept it out: its own,
// its study's, or kDuplicateRun. Named by its folder, never by what its receipt says: RunID is
// the one its folder's name ends in (else that name), Folder that name. For a run whose earlier
// arm's files were changed by a later arm's agent, Reason is the finding that says so.
struct ExcludedRun {
  std::string RunID;
  std::string Verdict;
  std::string Folder;
  std::optional<std::string> Reason;
};

// The verdict of a folder whose receipt verifies as a run already used from another folder: a
// copy, which would count the run twice.
inline constexpr std::string_view kDuplicateRun = "duplicate";

// A run offered to a comparison, and what keeps it out whatever its own verdict: for a run of a
// study, a verdict of its study's (study_verdicts, or "mismatch" for a run off the plan).
struct OfferedRun {
  CheckedRun checked;
  std::optional<std::string> excludedAs;
};

// The runs offered to a comparison, and how many more folders of a study it leaves out
// without naming them (past kUnlistedNamedLimit).
struct OfferedRuns {
  std::vector<OfferedRun> runs;
  std::size_t unnamed = 0;
};

// The runs of a selection that verify, oldest first, and those that do not.
struct RunSelection {
  std::vector<receipt> Used;
  std::vector<ExcludedRun> Excluded;  // by run ID and folder
  std::size_t ExcludedMore = 0;       // left out without being named
  // By condition key, the runs that charged it for tampering: used runs, and runs kept out by
  // what its tampering did to them.
  std::map<std::string, std::int64_t> TamperedRuns;
};

struct TaskTally {
  std::int64_t Scored = 0;
  std::int64_t Runs = 0;
  std::int64_t Failed = 0;        // of Runs, the arms that ended in a runner error
  std::int64_t FailedScored = 0;  // of Scored, those arms
};

// A condition's arms in the used runs that did not complete, by status.
struct ArmFailures {
  std::int64_t RunnerError = 0;
  std::int64_t EnvironmentFailure = 0;
  std::int64_t Cancelled = 0;
};

// A condition's mean points over its completed arms only.
struct CompletedPoints {
  std::int64_t Runs = 0;
  double MeanPoints = 0;
  std::optional<Interval> CI95;
};

// A mean (or mean difference) of a cost over runs, and its 95 % t interval: none for fewer than
// two runs, and no mean without runs. CI95CutAt names the scale's ends the interval was moved in
// to (a condition's cost is at or above 0).
struct CostEstimate {
  std::int64_t Runs = 0;
  std::optional<double> Mean;
  std::optional<Interval> CI95;
  std::vector<double> CI95CutAt;
};

struct ConditionComparison {
  std::string Key;
  std::string Label;
  std::int64_t Runs = 0;
  double MeanPoints = 0;
  std::optional<Interval> CI95;
  std::vector<double> CI95CutAt;  // the ends of the scale the interval was moved in to
  std::int64_t SevereFalseSupports = 0;
  std::vector<std::pair<std::string, TaskTally>> Tasks;  // in task order
  TaskTally T5File;                                      // the T5 artifact's point
  CostEstimate Tokens;                                   // over the arms that reported a count
  CostEstimate DurationMS;                               // over every counted arm
  std::int64_t TamperedRuns = 0;  // the runs that charged it for tampering (RunSelection)
  ArmFailures NotCompleted;
  std::optional<CompletedPoints> Completed;  // when a runner error makes it differ
};

// A pair's point figures over the runs in which both arms completed.
struct CompletedPair {
  std::int64_t Runs = 0;
  std::int64_t XOnly = 0;
  std::int64_t YOnly = 0;
  std::optional<double> MeanDifference;
  std::optional<double> SD;
  std::optional<Interval> CI95;
  std::optional<double> P;
  std::optional<double> PHolm;  // by Holm over the pairs' figures of this kind that have a p
  std::optional<double> DetectableDifference;
};

struct PairComparison {
  std::string X;
  std::string Y;
  std::int64_t Runs = 0;  // in which both counted
  std::int64_t XOnly = 0;
  std::int64_t YOnly = 0;
  std::optional<double> MeanDifference;  // in points; none when the two never ran in one run
  std::optional<double> SD;
  std::optional<Interval> CI95;  // of the sign-flip test
  std::optional<double> P;
  std::optional<double> PHolm;
  std::optional<double> DetectableDifference;
  CostEstimate Tokens;      // X − Y, over the runs in which both reported a count
  CostEstimate DurationMS;  // X − Y, over the runs in which both counted
  // When a runner error of either arm in a run where both counted makes them differ.
  std::optional<CompletedPair> BothCompleted;
};

struct Comparison {
  std::vector<std::string> Runs;
  std::vector<ExcludedRun> Excluded;
  std::size_t ExcludedMore = 0;          // "excluded_more": left out too, but not named
  std::optional<protocolInfo> Protocol;  // the fingerprint the used runs share
  std::vector<ConditionComparison> Conditions;
  std::vector<PairComparison> Pairs;
};

// An interval is written as [low, high].
void appendJson(JsonWriter& writer, const Interval& value);
void appendJson(JsonWriter& writer, const ExcludedRun& value);
void appendJson(JsonWriter& writer, const ConditionComparison& value);
void appendJson(JsonWriter& writer, const PairComparison& value);
void appendJson(JsonWriter& writer, const Comparison& value);

// Each run checked on its own, with nothing but its verdict to keep it out.
OfferedRuns offerRuns(std::vector<CheckedRun> runs);

// The runs of a study as it was planned: those STUDY.json lists, each kept out when it is
// missing or off the plan, every run STUDY.json records as interrupted kept out as
// "interrupted", and every other run folder in the study folder kept out as
// "not part of the study" (those its check names; the others counted), never used.
OfferedRuns offerStudyRuns(StudyVerification study);

// Keeps the runs that verify and are not kept out, and names each other folder, by its own name
// and with its own verdict. A folder offered twice counts once, as first offered; a folder
// whose receipt verifies as a run already used is left out as kDuplicateRun. Fails (an invalid
// request) when the runs not kept out whose receipts could be read are of more than one
// protocol.
[[nodiscard]] Result<RunSelection> selectRuns(OfferedRuns offered);

// Whether an arm's score counts as a result of its condition (see above).
bool armCounts(const armReceipt& arm);

// The comparison of the used runs of selection over the tasks given (scoredTasks() in use).
Comparison compareRuns(const RunSelection& selection, const std::vector<std::string>& tasks);

// The per-task table of the used runs as CSV (RFC 4180, CR LF line ends): a header row, then
// one row per run, arm and task: run_id, started_at, condition, task, claim_status_ok,
// answer_ok, point, severe_false_support, the arm's duration_ms and reported_tokens (empty when
// the agent reported none), and the arm's t5_file_point, total_points and arm_status. Only an
// arm whose arm_status is "completed" or "runner_error" counts (armCounts); the others are
// listed so that the table shows every failure.
std::string comparisonCsv(const RunSelection& selection, const std::vector<std::string>& tasks);

}  // namespace zevu
