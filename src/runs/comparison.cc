/*
 * Turns checked run folders into a comparison of conditions, and writes it as JSON or as a
 * per-task CSV table. offerRuns or offerStudyRuns wrap the checked runs as OfferedRuns, attaching
 * any study verdict that keeps a run out. selectRuns then removes repeated folders, enforces a
 * single protocol, charges tampering to conditions and splits the folders into used receipts and
 * excluded folders. compareRuns and comparisonCsv read only that RunSelection, so selectRuns must
 * come first. compareRuns keeps pointers into selection.Used only while it runs.
 */
#include "runs/comparison.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "base/paths.h"
#include "runs/arm.h"
#include "runs/history.h"
#include "runs/scoring.h"

namespace zevu {
namespace {

// The run ID of a folder whose receipt could not be read: the one its name ends in, else the
// name itself.
std::string runIDOfFolder(const std::string& folder) {
  std::string name = lastComponent(folder);
  auto id = runIDOfFolderName(name);
  return id ? *id : name;
}

// A task with no entry in the arm's detail map, or with a Point of zero or below, counts as not
// scored.
bool scored(const armReceipt& arm, const std::string& task) {
  auto found = arm.Score.TaskDetail.find(task);
  return found != arm.Score.TaskDetail.end() && found->second.Point > 0;
}

bool severe(const armReceipt& arm, const std::string& task) {
  const auto& list = arm.Score.SevereFalseSupport;
  return std::find(list.begin(), list.end(), task) != list.end();
}

// The counted arms of a run by condition key.
std::map<std::string, const armReceipt*> countedArms(const receipt& run) {
  // The map keeps keys in sorted order, and emplace keeps the first arm if a run lists the same
  // key twice. Arms that fail armCounts never enter.
  std::map<std::string, const armReceipt*> out;
  for (const auto& arm : run.Arms) {
    if (armCounts(arm)) out.emplace(arm.Arm, &arm);
  }
  return out;
}

// A CSV field: quoted when it holds a quote, a comma or a line break; and, since a receipt's
// texts can be anything its writer chose, one that a spreadsheet would take for a formula is
// led by an apostrophe. No value this program writes begins that way.
std::string csvField(const std::string& value) {
  std::string text = value;
  // The apostrophe goes in before the quoting check, so it ends up inside any quotes. For example,
  // -3 becomes '-3 and =a,b becomes "'=a,b".
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
    text.insert(text.begin(), '\'');
  }
  // A quote inside the text is doubled inside the added quotes: a"b becomes "a""b".
  if (text.find_first_of("\",\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

// Moves the limits of interval that lie beyond [lowest, highest] in to it, naming each end so
// reached in cutAt: a mean of what cannot be below 0 (or above 11) is never said to be.
void keepOnScale(std::optional<Interval>& interval, std::vector<double>& cutAt, double lowest,
                 double highest) {
  // An absent interval is left alone and nothing is recorded in cutAt.
  if (!interval) return;
  // Both ends may be cut in one call. For example, [-0.4, 12.3] on the scale 0 to 11 becomes [0,
  // 11], with cutAt {0, 11}.
  if (interval->low < lowest) {
    interval->low = lowest;
    cutAt.push_back(lowest);
  }
  if (interval->high > highest) {
    interval->high = highest;
    cutAt.push_back(highest);
  }
}

// The mean of values and its interval; kept at or above 0 when atLeastZero.
CostEstimate costOf(const std::vector<double>& values, bool atLeastZero) {
  CostEstimate out;
  // Runs is set even for no values, and Mean and CI95 then stay empty.
  out.Runs = static_cast<std::int64_t>(values.size());
  if (values.empty()) return out;
  MeanEstimate mean = meanWithInterval(values);
  out.Mean = mean.mean;
  out.CI95 = mean.ci95;
  // The upper limit is infinity, so only the low end can be cut. Pair differences pass false
  // because they may be negative.
  if (atLeastZero) {
    keepOnScale(out.CI95, out.CI95CutAt, 0, std::numeric_limits<double>::infinity());
  }
  return out;
}

// "ci95_cut_at" when an end was cut, and nothing otherwise.
void appendCut(JsonWriter& w, const std::vector<double>& cutAt) {
  // The key is omitted rather than written as an empty array.
  if (!cutAt.empty()) w.member("ci95_cut_at", cutAt);
}

void appendTally(JsonWriter& w, const TaskTally& v) {
  w.beginObject();
  w.member("scored", v.Scored);
  w.member("runs", v.Runs);
  w.member("failed", v.Failed);
  w.member("failed_scored", v.FailedScored);
  w.endObject();
}

// compareRuns passes !completed as failed. Since only completed and runner_error arms are counted,
// failed here means a runner error. For example, an arm that scored and failed adds 1 to all four
// fields.
void addTo(TaskTally& tally, bool scoredIt, bool failed) {
  ++tally.Runs;
  tally.Scored += scoredIt ? 1 : 0;
  tally.Failed += failed ? 1 : 0;
  tally.FailedScored += scoredIt && failed ? 1 : 0;
}

// The arms of key in the used runs that did not complete.
ArmFailures armFailuresOf(const RunSelection& selection, const std::string& key) {
  // This scans every arm with the key, counted or not. Cancelled arms are therefore tallied here
  // even though countedArms leaves them out, and completed arms add nothing.
  ArmFailures out;
  for (const auto& run : selection.Used) {
    for (const auto& arm : run.Arms) {
      if (arm.Arm != key) continue;
      out.RunnerError += arm.Status == armStatus::kRunnerError ? 1 : 0;
      out.EnvironmentFailure += arm.Status == armStatus::kEnvironmentFailure ? 1 : 0;
      out.Cancelled += arm.Status == armStatus::kCancelled ? 1 : 0;
    }
  }
  return out;
}

bool completed(const armReceipt& arm) { return arm.Status == armStatus::kCompleted; }

// A cost as its JSON object: "runs" when runsToo, the mean under meanName, "ci95".
void appendCost(JsonWriter& w, std::string_view name, const CostEstimate& v, bool runsToo,
                std::string_view meanName) {
  // The key is written before the object, so the caller must be inside an object.
  w.key(name);
  w.beginObject();
  if (runsToo) w.member("runs", v.Runs);
  w.member(meanName, v.Mean);
  w.member("ci95", v.CI95);
  appendCut(w, v.CI95CutAt);
  w.endObject();
}

}  // namespace

void appendJson(JsonWriter& w, const Interval& v) {
  w.beginArray();
  w.number(v.low);
  w.number(v.high);
  w.endArray();
}

void appendJson(JsonWriter& w, const ExcludedRun& v) {
  w.beginObject();
  w.member("run_id", v.RunID);
  w.member("folder", v.Folder);
  w.member("verdict", v.Verdict);
  w.member("reason", v.Reason);
  w.endObject();
}

void appendJson(JsonWriter& w, const ConditionComparison& v) {
  w.beginObject();
  w.member("key", v.Key);
  w.member("label", v.Label);
  w.member("runs", v.Runs);
  w.member("mean_points", v.MeanPoints);
  w.member("ci95", v.CI95);
  appendCut(w, v.CI95CutAt);
  w.member("severe_false_supports", v.SevereFalseSupports);
  // In task order, which a map would not keep ("T10" before "T2").
  w.key("tasks");
  w.beginObject();
  for (const auto& [task, tally] : v.Tasks) {
    w.key(task);
    appendTally(w, tally);
  }
  w.endObject();
  w.key("t5_file");
  appendTally(w, v.T5File);
  appendCost(w, "tokens", v.Tokens, true, "mean");
  appendCost(w, "duration_ms", v.DurationMS, false, "mean");
  w.member("tampered_runs", v.TamperedRuns);
  w.key("not_completed");
  w.beginObject();
  w.member("runner_error", v.NotCompleted.RunnerError);
  w.member("environment_failure", v.NotCompleted.EnvironmentFailure);
  w.member("cancelled", v.NotCompleted.Cancelled);
  w.endObject();
  w.key("completed");
  // Completed is null unless some counted arm was a runner error.
  if (v.Completed) {
    w.beginObject();
    w.member("runs", v.Completed->Runs);
    w.member("mean_points", v.Completed->MeanPoints);
    w.member("ci95", v.Completed->CI95);
    w.endObject();
  } else {
    w.null();
  }
  w.endObject();
}

void appendJson(JsonWriter& w, const PairComparison& v) {
  w.beginObject();
  w.member("x", v.X);
  w.member("y", v.Y);
  w.member("runs", v.Runs);
  w.member("x_only", v.XOnly);
  w.member("y_only", v.YOnly);
  w.member("mean_difference", v.MeanDifference);
  w.member("sd", v.SD);
  w.member("ci95", v.CI95);
  w.member("p", v.P);
  w.member("p_holm", v.PHolm);
  w.member("detectable_difference", v.DetectableDifference);
  appendCost(w, "tokens", v.Tokens, true, "mean_difference");
  appendCost(w, "duration_ms", v.DurationMS, true, "mean_difference");
  w.key("both_completed");
  // BothCompleted is null unless a runner error in a shared run made the figures differ.
  if (const auto& b = v.BothCompleted) {
    w.beginObject();
    w.member("runs", b->Runs);
    w.member("x_only", b->XOnly);
    w.member("y_only", b->YOnly);
    w.member("mean_difference", b->MeanDifference);
    w.member("sd", b->SD);
    w.member("ci95", b->CI95);
    w.member("p", b->P);
    w.member("p_holm", b->PHolm);
    w.member("detectable_difference", b->DetectableDifference);
    w.endObject();
  } else {
    w.null();
  }
  w.endObject();
}

void appendJson(JsonWriter& w, const Comparison& v) {
  w.beginObject();
  w.member("runs", v.Runs);
  w.member("excluded", v.Excluded);
  // ExcludedMore is a size_t, converted so it is written as a 64-bit integer.
  w.member("excluded_more", static_cast<std::int64_t>(v.ExcludedMore));
  w.member("protocol", v.Protocol);
  w.member("conditions", v.Conditions);
  w.member("pairs", v.Pairs);
  w.endObject();
}

bool armCounts(const armReceipt& arm) {
  return arm.Status == armStatus::kCompleted || arm.Status == armStatus::kRunnerError;
}

OfferedRuns offerRuns(std::vector<CheckedRun> runs) {
  OfferedRuns out;
  // No study verdict is attached, so only each run's own check can exclude it.
  for (auto& run : runs) out.runs.push_back({std::move(run), std::nullopt});
  return out;
}

OfferedRuns offerStudyRuns(StudyVerification study) {
  OfferedRuns offered;
  offered.unnamed = study.unlistedMore;
  std::vector<OfferedRun>& out = offered.runs;
  for (auto& run : study.runs) {
    // offPlan is keyed by folder; its value becomes the verdict that excludes the run.
    auto off = study.offPlan.find(run.folder);
    std::optional<std::string> excludedAs;
    if (off != study.offPlan.end()) excludedAs = off->second;
    out.push_back({std::move(run), std::move(excludedAs)});
  }
  // Never read: nothing in them can count, and the study's check names them already.
  for (const auto& name : study.unlisted) {
    CheckedRun run;
    run.folder = name;
    out.push_back({std::move(run), std::string(study_verdicts::kNotPartOfStudy)});
  }
  // Cut off by the end of the service that ran the study: nothing of them is a result.
  for (const auto& name : study.interrupted) {
    CheckedRun run;
    run.folder = name;
    out.push_back({std::move(run), std::string(study_verdicts::kInterrupted)});
  }
  return offered;
}

Result<RunSelection> selectRuns(OfferedRuns offered) {
  RunSelection out;
  out.ExcludedMore = offered.unnamed;
  std::optional<protocolInfo> shared;
  std::set<std::string> folders;
  std::set<std::string> usedIDs;
  for (auto& run : offered.runs) {
    CheckedRun& checked = run.checked;
    // A repeated folder is skipped entirely: it is neither used nor listed as excluded again.
    if (!folders.insert(checked.folder).second) continue;
    // Named by the folder: what a receipt says of itself may be another run's ID.
    auto exclude = [&](std::string verdict, std::optional<std::string> reason = std::nullopt) {
      out.Excluded.push_back({runIDOfFolder(checked.folder), std::move(verdict),
                              lastComponent(checked.folder), std::move(reason)});
    };
    if (run.excludedAs) {
      exclude(std::move(*run.excludedAs));
      continue;
    }
    // Every readable record that is not already excluded takes part in the protocol check, even an
    // unverified one. The first such record sets the protocol, and any later mismatch fails the
    // whole selection.
    if (checked.record) {
      if (shared && !(*shared == checked.record->Protocol)) {
        return fail("runs of more than one protocol cannot be compared", ErrorKind::invalidRequest);
      }
      shared = checked.record->Protocol;
    }
    const bool verified = checked.result.verdict == verdicts::kVerified && checked.record;
    // insert fails for a RunID already used, so the first verified folder in offered order wins.
    // This happens before sorting.
    const bool used = verified && usedIDs.insert(checked.record->RunID).second;
    // What a tampering agent did to a run is charged to its condition, whether the run is used
    // or kept out for it; a copy of a used run is not charged again.
    if (checked.record && (used || (!verified && checked.tampering))) {
      for (const auto& arm : checked.record->Arms) {
        if (tamperingOf(arm)) ++out.TamperedRuns[arm.Arm];
      }
    }
    // The record is moved out; checked is not read again after this point.
    if (used) {
      out.Used.push_back(std::move(*checked.record));
    } else if (verified) {
      exclude(std::string(kDuplicateRun));
    } else {
      // The tampering finding, if any, becomes the Reason.
      exclude(checked.result.verdict, checked.tampering);
    }
  }
  // Runs are ordered by start time, with ties broken by RunID, which is unique among used runs.
  std::sort(out.Used.begin(), out.Used.end(), [](const receipt& a, const receipt& b) {
    return std::tie(a.StartedAt, a.RunID) < std::tie(b.StartedAt, b.RunID);
  });
  std::sort(
      out.Excluded.begin(), out.Excluded.end(), [](const ExcludedRun& a, const ExcludedRun& b) {
        // This gives a stable output order regardless of the offered order.
        return std::tie(a.RunID, a.Folder, a.Verdict) < std::tie(b.RunID, b.Folder, b.Verdict);
      });
  return out;
}

Comparison compareRuns(const RunSelection& selection, const std::vector<std::string>& tasks) {
  Comparison out;
  out.Excluded = selection.Excluded;
  out.ExcludedMore = selection.ExcludedMore;
  // arms[i] belongs to selection.Used[i] and holds pointers into it.
  std::vector<std::map<std::string, const armReceipt*>> arms;
  for (const auto& run : selection.Used) {
    out.Runs.push_back(run.RunID);
    arms.push_back(countedArms(run));
  }
  // The first used run is the oldest, and selectRuns guaranteed that all used runs share its
  // protocol.
  if (!selection.Used.empty()) out.Protocol = selection.Used.front().Protocol;

  std::set<std::string> keys;
  for (const auto& run : arms) {
    for (const auto& [key, arm] : run) keys.insert(key);
  }
  // A key charged only for tampering still gets a condition, with Runs 0.
  for (const auto& [key, runs] : selection.TamperedRuns) keys.insert(key);
  for (const auto& key : keys) {
    ConditionComparison c;
    c.Key = key;
    std::vector<double> points, completedPoints, tokens, durations;
    // Out of the condition's runs: a task an arm's score has no detail for was not scored.
    for (const auto& task : tasks) c.Tasks.emplace_back(task, TaskTally{});
    for (const auto& run : arms) {
      auto found = run.find(key);
      if (found == run.end()) continue;
      const armReceipt& arm = *found->second;
      // The label comes from the oldest run that has this key.
      if (c.Label.empty()) c.Label = arm.Label;
      points.push_back(static_cast<double>(arm.Score.TotalPoints));
      if (completed(arm)) completedPoints.push_back(static_cast<double>(arm.Score.TotalPoints));
      if (arm.ReportedTokens) tokens.push_back(static_cast<double>(*arm.ReportedTokens));
      durations.push_back(static_cast<double>(arm.DurationMS));
      c.SevereFalseSupports += static_cast<std::int64_t>(arm.Score.SevereFalseSupport.size());
      for (std::size_t t = 0; t < tasks.size(); ++t) {
        // The task loop runs for each counted arm, so every tally's Runs equals c.Runs.
        addTo(c.Tasks[t].second, scored(arm, tasks[t]), !completed(arm));
      }
      // The T5 file counts as scored when Materialization is above zero.
      addTo(c.T5File, arm.Score.Materialization > 0, !completed(arm));
    }
    c.Runs = static_cast<std::int64_t>(points.size());
    MeanEstimate mean = meanWithInterval(points);
    c.MeanPoints = mean.mean;
    c.CI95 = mean.ci95;
    // Points are cut to the scale from 0 to kMaxTotalPoints.
    keepOnScale(c.CI95, c.CI95CutAt, 0, static_cast<double>(kMaxTotalPoints));
    // The sizes differ only when a counted arm was a runner error. For example, 5 arms with 1
    // runner error give Completed with Runs 4.
    if (completedPoints.size() != points.size()) {
      // If every counted arm failed, Completed keeps Runs 0, MeanPoints 0 and no interval.
      CompletedPoints over{static_cast<std::int64_t>(completedPoints.size()), 0, std::nullopt};
      if (!completedPoints.empty()) {
        MeanEstimate completedMean = meanWithInterval(completedPoints);
        std::vector<double> cutAt;
        over.MeanPoints = completedMean.mean;
        over.CI95 = completedMean.ci95;
        keepOnScale(over.CI95, cutAt, 0, static_cast<double>(kMaxTotalPoints));
      }
      c.Completed = over;
    }
    c.Tokens = costOf(tokens, true);
    c.DurationMS = costOf(durations, true);
    // armFailuresOf rescans every arm in the used runs, counted or not.
    c.NotCompleted = armFailuresOf(selection, key);
    if (auto charged = selection.TamperedRuns.find(key); charged != selection.TamperedRuns.end()) {
      c.TamperedRuns = charged->second;
    }
    out.Conditions.push_back(std::move(c));
  }

  // The set is sorted, so each unordered pair appears once with X before Y. For example, 4 keys
  // give 6 pairs.
  for (auto x = keys.begin(); x != keys.end(); ++x) {
    for (auto y = std::next(x); y != keys.end(); ++y) {
      PairComparison p;
      p.X = *x;
      p.Y = *y;
      std::vector<std::int64_t> differences, completedDifferences;
      std::int64_t completedXOnly = 0, completedYOnly = 0;
      std::vector<double> tokens, durations;
      for (const auto& run : arms) {
        auto xa = run.find(*x);
        auto ya = run.find(*y);
        // Only runs in which both keys counted are paired.
        if (xa == run.end() || ya == run.end()) continue;
        const armReceipt& xArm = *xa->second;
        const armReceipt& yArm = *ya->second;
        differences.push_back(xArm.Score.TotalPoints - yArm.Score.TotalPoints);
        durations.push_back(static_cast<double>(xArm.DurationMS - yArm.DurationMS));
        // A token difference is recorded only when both agents reported a count.
        if (xArm.ReportedTokens && yArm.ReportedTokens) {
          tokens.push_back(static_cast<double>(*xArm.ReportedTokens - *yArm.ReportedTokens));
        }
        const bool bothCompleted = completed(xArm) && completed(yArm);
        if (bothCompleted) {
          completedDifferences.push_back(xArm.Score.TotalPoints - yArm.Score.TotalPoints);
        }
        for (const auto& task : tasks) {
          bool xs = scored(*xa->second, task);
          bool ys = scored(*ya->second, task);
          // These counts are summed over runs and tasks. For example, 2 runs in each of which X
          // alone scored 3 tasks give XOnly 6.
          p.XOnly += xs && !ys ? 1 : 0;
          p.YOnly += ys && !xs ? 1 : 0;
          // The overall counts above include this run; the completed-only counts skip it.
          if (!bothCompleted) continue;
          completedXOnly += xs && !ys ? 1 : 0;
          completedYOnly += ys && !xs ? 1 : 0;
        }
      }
      // A completed-only figure exists only when a runner error in a shared run removed at least
      // one difference.
      if (completedDifferences.size() != differences.size()) {
        PairedEstimate over = pairedDifferences(completedDifferences, kMaxTotalPoints);
        // PHolm is left empty here and filled after all pairs are known.
        p.BothCompleted = CompletedPair{over.runs, completedXOnly, completedYOnly,
                                        over.mean, over.sd,        over.ci95,
                                        over.p,    std::nullopt,   over.detectableDifference};
      }
      PairedEstimate estimate = pairedDifferences(differences, kMaxTotalPoints);
      p.Runs = estimate.runs;
      p.MeanDifference = estimate.mean;
      p.SD = estimate.sd;
      p.CI95 = estimate.ci95;
      p.P = estimate.p;
      p.DetectableDifference = estimate.detectableDifference;
      // false: a difference X − Y may be negative, so it is not cut at 0.
      p.Tokens = costOf(tokens, false);
      p.DurationMS = costOf(durations, false);
      out.Pairs.push_back(std::move(p));
    }
  }
  std::vector<std::optional<double>> p;
  for (const auto& pair : out.Pairs) p.push_back(pair.P);
  // adjusted[i] lines up with out.Pairs[i]. tested counts only the pairs that have a p.
  const auto adjusted = holmAdjusted(p);
  const auto tested = static_cast<std::int64_t>(std::count_if(
      p.begin(), p.end(), [](const std::optional<double>& value) { return value.has_value(); }));
  for (std::size_t i = 0; i < out.Pairs.size(); ++i) {
    PairComparison& pair = out.Pairs[i];
    pair.PHolm = adjusted[i];
    // A difference no number of points could make the verdict see is not one these runs find.
    if (pair.P && pair.Runs < fewestRunsToTellApart(tested)) pair.DetectableDifference.reset();
  }
  // The figures over completed runs form their own family: a pair whose failures change
  // nothing enters it with its own p.
  std::vector<std::optional<double>> pCompleted;
  for (const auto& pair : out.Pairs) {
    // A pair without completed-only figures still enters this family with its overall P, so the
    // family size matches that of the first one.
    pCompleted.push_back(pair.BothCompleted ? pair.BothCompleted->P : pair.P);
  }
  const auto adjustedCompleted = holmAdjusted(pCompleted);
  for (std::size_t i = 0; i < out.Pairs.size(); ++i) {
    // Only pairs with completed-only figures receive the second adjustment; the others keep their
    // single PHolm.
    if (out.Pairs[i].BothCompleted) out.Pairs[i].BothCompleted->PHolm = adjustedCompleted[i];
  }
  return out;
}

std::string comparisonCsv(const RunSelection& selection, const std::vector<std::string>& tasks) {
  // There are thirteen columns, in the same order each row writes them.
  std::string out =
      "run_id,started_at,condition,task,claim_status_ok,answer_ok,point,severe_false_support,"
      "duration_ms,reported_tokens,t5_file_point,total_points,arm_status\r\n";
  // Flags are written as lowercase true or false.
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  for (const auto& run : selection.Used) {
    // In key order, as the comparison lists conditions.
    std::vector<const armReceipt*> ordered;
    for (const auto& arm : run.Arms) ordered.push_back(&arm);
    // The sort includes every arm, counted or not, so the table shows failures too. stable_sort
    // keeps the receipt order among arms that share a key.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const armReceipt* a, const armReceipt* b) { return a->Arm < b->Arm; });
    for (const armReceipt* arm : ordered) {
      const std::string& key = arm->Arm;
      for (const auto& task : tasks) {
        taskScore detail;
        // A task without detail falls back to a default-constructed taskScore.
        if (auto found = arm->Score.TaskDetail.find(task); found != arm->Score.TaskDetail.end()) {
          detail = found->second;
        }
        // Only the text fields pass through csvField; numbers and flags cannot hold a comma, quote
        // or formula lead.
        out += csvField(run.RunID) + "," + csvField(run.StartedAt) + "," + csvField(key) + "," +
               csvField(task) + "," + flag(detail.ClaimStatusOK) + "," + flag(detail.AnswerOK) +
               "," + std::to_string(detail.Point) + "," + flag(severe(*arm, task)) + "," +
               std::to_string(arm->DurationMS) + "," +
               (arm->ReportedTokens ? std::to_string(*arm->ReportedTokens) : std::string()) + "," +
               std::to_string(arm->Score.Materialization) + "," +
               std::to_string(arm->Score.TotalPoints) + "," + csvField(arm->Status) + "\r\n";
      }
    }
  }
  // With no used runs, the result is the header row alone.
  return out;
}

}  // namespace zevu
