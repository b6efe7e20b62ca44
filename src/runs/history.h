// The history: every run and study that lies under the output base, as the files show them,
// newest first, each run and study with its verification. It reads only the output base and the run
// and study folders directly in it (and the run folders directly in a study folder), follows no
// link, reads each receipt or study file only up to its limit, and lists at most the newest
// kHistoryEntryLimit runs and studies. A folder that is not a run or a study is passed over; a
// run or study whose file cannot be read as this program writes it is listed as damaged.
//
// Each check goes through a VerificationCache, so only what changed since an earlier call is
// read again. Safe from any thread, with the set-up read as const.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json_writer.h"
#include "runs/run_setup.h"
#include "runs/verification_cache.h"

namespace zevu {

// The most entries a history lists, newest first: each run and each study counts, and so does
// each run listed in a study.
inline constexpr std::size_t kHistoryEntryLimit = 500;

struct HistoryArm {
  std::string Key;
  std::string Label;
  std::int64_t TotalPoints = 0;
  std::string Status;           // as the receipt gives it (armStatus)
  std::int64_t DurationMS = 0;  // how long the arm took, which the page's estimates are made of
  bool Tampered = false;        // its agent was charged for tampering (runs/arm.h)
};

struct HistoryRun {
  std::string RunID;
  std::string Folder;
  std::optional<std::string> StartedAt;
  std::optional<std::string> Status;
  std::vector<HistoryArm> Arms;
  // Its protocol fingerprint equals the bundle's in use; unknown without a receipt to read.
  std::optional<bool> SameProtocol;
  bool Damaged = false;  // its receipt is missing, too large or not as written
  std::string Verdict;   // as verify.h spells it: "verified", "mismatch", ...
  std::vector<std::string> Findings;
};

struct HistoryEntry {
  // A single run: Run is set. A study: the study's fields and its runs.
  std::optional<HistoryRun> Run;
  std::string StudyID;
  std::string Folder;
  std::optional<std::string> CreatedAt;
  // As STUDY.json says, but "interrupted" for "running" when no service is running it: neither
  // this one nor another that holds its lock (runs/study_lock.h).
  std::optional<std::string> Status;
  bool InAnotherService = false;  // "running" in another service on the same output folder
  std::vector<std::string> Arms;
  std::int64_t Repeats = 0;
  std::vector<std::string> InterruptedRuns;  // as STUDY.json records them (v2)
  std::vector<std::string> ResumedAt;
  bool Damaged = false;
  // The study folder's check, as zevu-lab-verify makes it.
  std::string Verdict;
  std::vector<std::string> Findings;
  // Its run folders that STUDY.json lists or records as interrupted, and of the others the
  // first kUnlistedNamedLimit, newest first.
  std::vector<HistoryRun> Runs;
  // The folders in it that STUDY.json does not list, as its check names them, and how many
  // more there are.
  std::vector<std::string> Unlisted;
  std::size_t UnlistedMore = 0;
};

struct History {
  std::vector<HistoryEntry> Entries;
  bool Truncated = false;  // more runs or studies lie under the output base than are listed
};

void appendJson(JsonWriter& writer, const HistoryRun& value);
void appendJson(JsonWriter& writer, const HistoryEntry& value);
void appendJson(JsonWriter& writer, const History& value);

// True while this service is running the study of the ID given.
using StudyGoing = std::function<bool(const std::string& studyID)>;

// Lists the output base of setup, with the checks of cache (made for setup's bundle). A study
// whose STUDY.json says "running" is listed as "interrupted" unless going says this service is
// running it (none is without going) or another service holds its lock. When ctx ends, the listing
// stops where it is and what it holds is not to be used.
History listHistory(const RunSetup& setup, VerificationCache& cache, const ContextPtr& ctx,
                    const StudyGoing& going = {});

// Whether id has the form of every run and study ID: 24 lower-case hex digits.
bool isRunOrStudyID(const std::string& id);

// The folder of the run with this ID under the output base (directly or in a study folder), or
// nothing when there is none; an ID that is not 24 lower-case hex digits names none.
std::optional<std::string> findRunFolder(const RunSetup& setup, const std::string& runID);

// Every run folder under the output base (directly or in a study folder), by run ID.
std::map<std::string, std::string> runFolderIndex(const RunSetup& setup);

// The folder of the study with this ID directly under the output base, or nothing.
std::optional<std::string> findStudyFolder(const RunSetup& setup, const std::string& studyID);

// The run folders directly in a study folder, newest first: the runs the history lists for it.
std::vector<std::string> studyRunFolders(const std::string& studyFolder);

// The run ID a run folder's name ends in, when the name is one the run driver gives.
std::optional<std::string> runIDOfFolderName(const std::string& name);

}  // namespace zevu
