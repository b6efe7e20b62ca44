// The record of a study: N runs of the same conditions, planned before the first one starts,
// and its file form STUDY.json in the study folder. The plan (arms, repeats, stopping rule,
// protocol) is fixed when the file is first written; only runs and status change afterwards,
// each change written atomically.
//
// The live state of a study, which the API shows, is kept beside it.
//
// Plain values and pure functions; safe from any thread. A StudyState is changed only under its
// registry's lock and copied out to be encoded.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "runs/records.h"
#include "runs/study_design.h"

namespace zevu {

// The schema name every STUDY.json written now carries. The second form adds the runs cut off
// when the service that ran the study stopped, and the times the study was resumed; the first
// is still read, and becomes the second when its study is resumed.
inline constexpr std::string_view kStudySchema = "org.vexlo.zevu-lab.study.v2";
inline constexpr std::string_view kStudySchemaV1 = "org.vexlo.zevu-lab.study.v1";
// The schema of a study that stops when decided: the second form with its design and the
// extensions of its cap, each written always (sequential studies only).
inline constexpr std::string_view kStudySchemaV3 = "org.vexlo.zevu-lab.study.v3";
// The one stopping rule a study has, as STUDY.json states it.
inline constexpr std::string_view kStudyStoppingRule =
    "a fixed number of runs, ended early only by a cancel";
// The stopping rule of a study that stops when decided.
inline constexpr std::string_view kSequentialStoppingRule =
    "when every declared pair is decided, else at the most runs allowed";
// The final statuses of such a study, beside cancelled and failed: every declared pair decided,
// or the most runs allowed reached with a pair still open.
inline constexpr std::string_view kStudyDecided = "decided";
inline constexpr std::string_view kStudyOpenAtCap = "open_at_cap";
// The fewest and most runs a study may plan.
inline constexpr std::int64_t kMinStudyRepeats = 1;
inline constexpr std::int64_t kMaxStudyRepeats = 50;
// The largest STUDY.json that is read back. A study of the most runs takes a few KiB; one
// larger than this was not written by the study driver.
inline constexpr std::size_t kStudyFileLimit = 1024 * 1024;

// The study status: queued, running, complete, cancelled or failed (as runStatus spells them).
struct StudyRecord {
  std::string Schema{kStudySchema};
  std::string StudyID;
  std::string CreatedAt;  // receipt time form
  std::vector<std::string> Arms;
  std::int64_t Repeats = 0;
  std::string StoppingRule{kStudyStoppingRule};
  protocolInfo Protocol;
  std::vector<std::string> Runs;  // the folder names of the runs done so far, in run order
  std::string Status{runStatus::kQueued};
  // v2 only (both always written there): the folder names of the runs that were under way when
  // the service that ran the study stopped, which stay in the study folder as they were left and
  // count for nothing, and the times (receipt time form) the study was resumed after.
  std::vector<std::string> InterruptedRuns;
  std::vector<std::string> ResumedAt;
  // v3 only: the design, fixed before run 1, and each raise of its cap, in order; Repeats is
  // then the cap in force (the design's max_runs or the last extension's).
  std::optional<StudyDesign> Design;
  struct Extension {
    std::int64_t AfterRun = 0;  // the runs done when the cap was raised
    std::int64_t MaxRuns = 0;
  };
  std::vector<Extension> Extensions;
};

void appendJson(JsonWriter& writer, const StudyRecord::Extension& value);
// An arm of a run the study has done, as its receipt gives it: what the page shows of a study
// under way (each condition's points so far, and how long an arm takes).
struct StudyArmDone {
  std::string RunID;
  std::string Key;
  std::int64_t TotalPoints = 0;
  std::string Status;  // armStatus
  std::int64_t DurationMS = 0;
};

// The live state of one accepted study.
struct StudyState {
  std::string ID;
  std::string Status{runStatus::kQueued};
  std::int64_t Repeats = 0;
  std::int64_t CompletedRuns = 0;
  std::optional<std::string> CurrentRun;
  std::vector<std::string> RunIDs;
  std::string OutputFolder;
  std::optional<std::string> Error;
  // "running" in another service on the same output folder, which holds its lock
  // (runs/study_lock.h); this one neither drives nor resumes it.
  bool InAnotherService = false;
  // For a study that stops when decided: each declared pair's figures after the runs so far
  // ("pairs", written only then).
  std::optional<std::vector<DesignPairFigures>> Pairs;
  std::vector<StudyArmDone> ArmsDone;  // of the runs done, in run order
  // The study's cancellable context (not written as JSON); each of its runs derives from it.
  ContextPtr cancel;
};

void appendJson(JsonWriter& writer, const StudyRecord& value);
void appendJson(JsonWriter& writer, const StudyState& value);

// Returns the text of STUDY.json for value: the indented form and one line feed.
std::string studyFileText(const StudyRecord& value);

// Reads the text of a STUDY.json of either schema. Fails unless the text is exactly what
// studyFileText writes for the record it holds, so that any change to the file shows.
[[nodiscard]] Result<StudyRecord> parseStudyFile(std::string_view text);

// "YYYYMMDDTHHMMSSZ_study_<studyID>": the folder name of a study created at start.
std::string studyFolderName(std::chrono::system_clock::time_point start,
                            const std::string& studyID);

}  // namespace zevu
