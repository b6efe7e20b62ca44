/*
 * Finds run and study folders by their name patterns, directly under the output base or one level
 * down inside a study, and writes the history view as JSON. listHistory walks these newest first.
 * It checks each run through the verification cache, and for each study it checks the study and
 * describes the runs its check named. One count of entries, shared by runs and study runs, is
 * capped at kHistoryEntryLimit. runFolderIndex and the find functions look folders up by id from
 * the same listing. Links are never followed.
 */
#include "runs/history.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

#include "base/paths.h"
#include "runs/arm.h"
#include "runs/records.h"
#include "runs/study_lock.h"
#include "runs/verify.h"

namespace zevu {

namespace {

namespace fs = std::filesystem;

// The folder names the run driver and the study driver give, stamp first.
const std::regex& runFolderPattern() {
  // The 24 hex characters after the stamp are captured as the run id, and regex_match requires the
  // whole name to fit, so a name with any suffix is not a run folder.
  static const std::regex pattern("[0-9]{8}T[0-9]{6}Z_([0-9a-f]{24})");
  return pattern;
}
const std::regex& studyFolderPattern() {
  // A study name has "study_" after the stamp, and 's' is not a hex digit, so a study folder can
  // never also match the run pattern.
  static const std::regex pattern("[0-9]{8}T[0-9]{6}Z_study_([0-9a-f]{24})");
  return pattern;
}

// The name is the folder's last component, the id is the captured hex, and study marks a study
// folder.
struct Candidate {
  std::string name;
  std::string id;
  bool study = false;
};

// The run and study folders directly in dir, newest first; links and everything else are
// passed over. A directory that cannot be listed has none.
std::vector<Candidate> candidatesIn(const std::string& dir, bool studies) {
  std::vector<Candidate> out;
  std::error_code ec;
  // On an error the code is set, so a directory that fails to open yields an empty list, and a
  // failed step ends the loop early.
  fs::directory_iterator it(toFsPath(dir), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code statusError;
    // symlink_status does not follow links, so a link to a directory counts as a link and is
    // skipped.
    fs::file_status st = it->symlink_status(statusError);
    if (statusError || !fs::is_directory(st)) continue;
    std::string name = fromFsPath(it->path().filename());
    std::smatch m;
    if (std::regex_match(name, m, runFolderPattern())) {
      out.push_back({name, m[1].str(), false});
    } else if (studies && std::regex_match(name, m, studyFolderPattern())) {
      out.push_back({name, m[1].str(), true});
    }
  }
  // The stamp leads the name, so byte order is time order.
  std::sort(out.begin(), out.end(),
            [](const Candidate& a, const Candidate& b) { return a.name > b.name; });
  return out;
}

// The run folders of a study that its check named (the runs STUDY.json lists or records as
// interrupted, and the first of the others), newest first: the folder may hold any number of
// others, which its check counts. Links and everything else are passed over.
std::vector<Candidate> namedRunsOf(const std::string& folder, const StudyVerification& study) {
  // The set merges the three sources of names and drops duplicates, so a run that is both listed
  // and interrupted is described once.
  std::set<std::string> names(study.unlisted.begin(), study.unlisted.end());
  names.insert(study.interrupted.begin(), study.interrupted.end());
  for (const auto& run : study.runs) names.insert(run.folder);
  std::vector<Candidate> out;
  for (const auto& name : names) {
    // Names that do not fit the run pattern, and names that are not real directories here, are
    // skipped.
    auto id = runIDOfFolderName(name);
    std::error_code ec;
    if (!id || !fs::is_directory(fs::symlink_status(toFsPath(joinPath(folder, name)), ec))) {
      continue;
    }
    out.push_back({name, *id, false});
  }
  std::sort(out.begin(), out.end(),
            [](const Candidate& a, const Candidate& b) { return a.name > b.name; });
  return out;
}

// Takes the check by value so its findings can be moved out. With no readable record, only the id,
// folder, verdict and findings are filled in, and the run is marked damaged.
HistoryRun describeRun(CheckedRun checked, const std::string& folder, const std::string& runID,
                       const protocolInfo& inUse) {
  HistoryRun run;
  run.RunID = runID;
  run.Folder = folder;
  run.Verdict = checked.result.verdict;
  run.Findings = std::move(checked.result.findings);
  if (!checked.record) {
    run.Damaged = true;
    return run;
  }
  const receipt& read = *checked.record;
  run.StartedAt = read.StartedAt;
  run.Status = read.Status;
  run.SameProtocol = read.Protocol == inUse;
  for (const auto& arm : read.Arms) {
    // Tampered is true whenever tamperingOf finds anything for the arm.
    run.Arms.push_back({arm.Arm, arm.Label, arm.Score.TotalPoints, arm.Status, arm.DurationMS,
                        tamperingOf(arm).has_value()});
  }
  return run;
}

void appendVerification(JsonWriter& w, const std::string& verdict,
                        const std::vector<std::string>& findings) {
  w.key("verification");
  w.beginObject();
  w.member("verdict", verdict);
  w.member("findings", findings);
  w.endObject();
}

}  // namespace

void appendJson(JsonWriter& w, const HistoryRun& v) {
  w.beginObject();
  w.member("run_id", v.RunID);
  w.member("folder", v.Folder);
  w.member("started_at", v.StartedAt);
  w.member("status", v.Status);
  w.key("arms");
  w.beginArray();
  for (const auto& arm : v.Arms) {
    w.beginObject();
    w.member("key", arm.Key);
    w.member("label", arm.Label);
    w.member("total_points", arm.TotalPoints);
    w.member("status", arm.Status);
    w.member("duration_ms", arm.DurationMS);
    w.member("tampered", arm.Tampered);
    w.endObject();
  }
  w.endArray();
  w.member("same_protocol", v.SameProtocol);
  w.member("damaged", v.Damaged);
  appendVerification(w, v.Verdict, v.Findings);
  w.endObject();
}

// An entry with a run is written as kind "run" holding that run, and any other entry is written as
// kind "study".
void appendJson(JsonWriter& w, const HistoryEntry& v) {
  w.beginObject();
  if (v.Run) {
    w.member("kind", "run");
    w.member("run", *v.Run);
  } else {
    w.member("kind", "study");
    w.member("study_id", v.StudyID);
    w.member("folder", v.Folder);
    w.member("created_at", v.CreatedAt);
    w.member("status", v.Status);
    w.member("arms", v.Arms);
    w.member("repeats", v.Repeats);
    w.member("interrupted_runs", v.InterruptedRuns);
    w.member("resumed_at", v.ResumedAt);
    w.member("in_another_service", v.InAnotherService);
    w.member("damaged", v.Damaged);
    appendVerification(w, v.Verdict, v.Findings);
    w.key("runs");
    w.beginArray();
    for (const auto& run : v.Runs) appendJson(w, run);
    w.endArray();
    w.member("unlisted", v.Unlisted);
    w.member("unlisted_more", static_cast<std::int64_t>(v.UnlistedMore));
  }
  w.endObject();
}

void appendJson(JsonWriter& w, const History& v) {
  w.beginObject();
  w.key("entries");
  w.beginArray();
  for (const auto& entry : v.Entries) appendJson(w, entry);
  w.endArray();
  w.member("truncated", v.Truncated);
  w.endObject();
}

// Stops early when the context is done. The result is then simply shorter, and it is not marked
// truncated.
History listHistory(const RunSetup& setup, VerificationCache& cache, const ContextPtr& ctx,
                    const StudyGoing& going) {
  History history;
  const protocolInfo inUse = setup.bundle.fingerprint();
  std::size_t listed = 0;
  // Counts one more entry, or says that the list is full.
  auto room = [&] {
    if (listed >= kHistoryEntryLimit) {
      history.Truncated = true;
      return false;
    }
    ++listed;
    return true;
  };
  for (const auto& candidate : candidatesIn(setup.outputBase, true)) {
    // The context is tested first so that a cancelled listing does not use up a slot or set
    // Truncated.
    if (ctx->done() || !room()) break;
    const std::string folder = joinPath(setup.outputBase, candidate.name);
    HistoryEntry entry;
    if (!candidate.study) {
      entry.Run = describeRun(cache.checkRun(folder), folder, candidate.id, inUse);
      history.Entries.push_back(std::move(entry));
      continue;
    }
    entry.StudyID = candidate.id;
    entry.Folder = folder;
    StudyVerification study = cache.checkStudy(folder, ctx);
    entry.Verdict = study.study.verdict;
    entry.Findings = std::move(study.study.findings);
    if (study.record) {
      entry.CreatedAt = study.record->CreatedAt;
      entry.Status = study.record->Status;
      // When going reports that this study is in progress here, the recorded status stands.
      // Otherwise readStudyStatus supplies the status to show and whether another service holds
      // the study.
      if (!(going && going(candidate.id))) {
        StudyReading reading = readStudyStatus(folder, *entry.Status);
        entry.Status = std::move(reading.status);
        entry.InAnotherService = reading.inAnotherService;
      }
      entry.Arms = study.record->Arms;
      entry.Repeats = study.record->Repeats;
      entry.InterruptedRuns = study.record->InterruptedRuns;
      entry.ResumedAt = study.record->ResumedAt;
    } else {
      entry.Damaged = true;
    }
    entry.Unlisted = study.unlisted;
    entry.UnlistedMore = study.unlistedMore;
    for (const auto& run : namedRunsOf(folder, study)) {
      if (ctx->done() || !room()) break;
      // A run the study lists was checked with it; only another is read again.
      const std::string runFolder = joinPath(folder, run.name);
      // Each name comes from the set only once, so each checked run in study.runs is moved out at
      // most once.
      auto checked = std::find_if(study.runs.begin(), study.runs.end(),
                                  [&](const CheckedRun& c) { return c.folder == run.name; });
      entry.Runs.push_back(
          describeRun(checked != study.runs.end() ? std::move(*checked) : cache.checkRun(runFolder),
                      runFolder, run.id, inUse));
    }
    history.Entries.push_back(std::move(entry));
  }
  return history;
}

bool isRunOrStudyID(const std::string& id) {
  // The same 24 hex characters the folder patterns capture. Any other string is rejected before
  // the output base is listed.
  static const std::regex idPattern("[0-9a-f]{24}");
  return std::regex_match(id, idPattern);
}

std::optional<std::string> findRunFolder(const RunSetup& setup, const std::string& runID) {
  if (!isRunOrStudyID(runID)) return std::nullopt;
  auto index = runFolderIndex(setup);
  auto found = index.find(runID);
  if (found == index.end()) return std::nullopt;
  return found->second;
}

// Top-level runs map straight to their folders. For each study, every run folder directly inside
// it is added, not only the runs its check names. emplace keeps the first folder seen for an id,
// and candidates come newest first, so the newest folder wins on a duplicate.
std::map<std::string, std::string> runFolderIndex(const RunSetup& setup) {
  std::map<std::string, std::string> out;
  for (const auto& candidate : candidatesIn(setup.outputBase, true)) {
    const std::string folder = joinPath(setup.outputBase, candidate.name);
    if (!candidate.study) {
      out.emplace(candidate.id, folder);
      continue;
    }
    for (const auto& run : candidatesIn(folder, false)) {
      out.emplace(run.id, joinPath(folder, run.name));
    }
  }
  return out;
}

std::optional<std::string> findStudyFolder(const RunSetup& setup, const std::string& studyID) {
  if (!isRunOrStudyID(studyID)) return std::nullopt;
  // Candidates come newest first, so the newest study folder with this id is returned.
  for (const auto& candidate : candidatesIn(setup.outputBase, true)) {
    if (candidate.study && candidate.id == studyID) {
      return joinPath(setup.outputBase, candidate.name);
    }
  }
  return std::nullopt;
}

std::vector<std::string> studyRunFolders(const std::string& studyFolder) {
  std::vector<std::string> out;
  // Full paths of every run folder directly in the study folder, newest first. Nested studies and
  // links are passed over.
  for (const auto& run : candidatesIn(studyFolder, false)) {
    out.push_back(joinPath(studyFolder, run.name));
  }
  return out;
}

std::optional<std::string> runIDOfFolderName(const std::string& name) {
  std::smatch m;
  // Uses the run pattern only, so a study folder name gives no id here.
  if (!std::regex_match(name, m, runFolderPattern())) return std::nullopt;
  return m[1].str();
}

}  // namespace zevu
