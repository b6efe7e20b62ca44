// The comparison of conditions across runs: which runs of a selection may be used (those that
// verify, all of one protocol), and what they say of each condition and of each pair of
// conditions, computed as base/statistics.h describes:
//   - per condition: the runs it ran in, the mean of its total points with its 95 % t interval,
//     its severe false supports, and per task how many of its runs scored the task's point;
//   - per pair (X, Y), X before Y in key order, over the runs in which both ran, one pair per
//     run and task: x_only (X scored the task, Y did not), y_only (the reverse), the
//     difference (x_only − y_only) / pairs in the share of tasks scored with Newcombe's paired
//     interval, and the exact McNemar p-value.
// An arm counts as its condition having run when the agent ran to its end, whether it exited
// cleanly ("completed") or not ("runner_error"): its score is the condition's result. An arm
// that was cancelled, or that never started for want of its folder, says nothing of its
// condition and is left out.
//
// The service (api/compare_handlers) and zevu-lab-verify -compare both use it, so the same
// selection gives the same document. Plain functions of the files and a const bundle: safe
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

// A run of the selection that is not used, with the verdict that kept it out.
struct ExcludedRun {
  std::string RunID;
  std::string Verdict;
};

// The runs of a selection that verify, oldest first, and those that do not.
struct RunSelection {
  std::vector<receipt> Used;
  std::vector<ExcludedRun> Excluded;  // by run ID
};

struct TaskTally {
  std::int64_t Scored = 0;
  std::int64_t Runs = 0;
};

struct ConditionComparison {
  std::string Key;
  std::string Label;
  std::int64_t Runs = 0;
  double MeanPoints = 0;
  std::optional<Interval> CI95;
  std::int64_t SevereFalseSupports = 0;
  std::vector<std::pair<std::string, TaskTally>> Tasks;  // in task order
};

struct PairComparison {
  std::string X;
  std::string Y;
  std::int64_t Pairs = 0;
  std::int64_t XOnly = 0;
  std::int64_t YOnly = 0;
  std::optional<double> Difference;  // none when the two never ran in one run
  std::optional<Interval> CI95;
  double McNemarP = 1;
};

struct Comparison {
  std::vector<std::string> Runs;
  std::vector<ExcludedRun> Excluded;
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

// Keeps the runs that verify, as checkRunFolder found them, and names the others by run ID:
// the receipt's, else the one the folder's name ends in, else the folder's name. Fails (an
// invalid request) when the runs whose receipts could be read are of more than one protocol.
[[nodiscard]] Result<RunSelection> selectRuns(std::vector<CheckedRun> runs);

// Whether an arm's score counts as a result of its condition (see above).
bool armCounts(const armReceipt& arm);

// The comparison of the used runs of selection over the tasks given (scoredTasks() in use).
Comparison compareRuns(const RunSelection& selection, const std::vector<std::string>& tasks);

// The per-task table of the used runs as CSV (RFC 4180, CR LF line ends): a header row, then
// one row per run, counted arm and task: run_id, started_at, condition, task,
// claim_status_ok, answer_ok, point, severe_false_support.
std::string comparisonCsv(const RunSelection& selection, const std::vector<std::string>& tasks);

}  // namespace zevu
