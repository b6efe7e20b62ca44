#include "runs/history.h"

#include <algorithm>
#include <filesystem>
#include <regex>

#include "base/paths.h"
#include "platform/confined_directory.h"
#include "runs/records.h"
#include "runs/study_record.h"
#include "runs/verify.h"

namespace zevu {

namespace {

namespace fs = std::filesystem;

// The folder names the run driver and the study driver give, stamp first.
const std::regex& runFolderPattern() {
  static const std::regex pattern("[0-9]{8}T[0-9]{6}Z_([0-9a-f]{24})");
  return pattern;
}
const std::regex& studyFolderPattern() {
  static const std::regex pattern("[0-9]{8}T[0-9]{6}Z_study_([0-9a-f]{24})");
  return pattern;
}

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
  fs::directory_iterator it(toFsPath(dir), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code statusError;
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

HistoryRun describeRun(const std::string& folder, const std::string& runID, const Bundle& bundle,
                       const protocolInfo& inUse) {
  HistoryRun run;
  run.RunID = runID;
  run.Folder = folder;
  Verification verification = verifyRunFolder(folder, bundle);
  run.Verdict = verification.verdict;
  run.Findings = verification.findings;

  std::optional<receipt> read;
  if (auto dir = ConfinedDirectory::open(folder)) {
    if (auto bytes = dir->readFile("RECEIPT.json", kReceiptFileLimit)) {
      if (auto parsed = parseReceiptFile(*bytes)) read = std::move(*parsed);
    }
  }
  if (!read) {
    run.Damaged = true;
    return run;
  }
  run.StartedAt = read->StartedAt;
  run.Status = read->Status;
  run.SameProtocol = read->Protocol == inUse;
  for (const auto& arm : read->Arms) {
    run.Arms.push_back({arm.Arm, arm.Label, arm.Score.TotalPoints});
  }
  return run;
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
    w.endObject();
  }
  w.endArray();
  w.member("same_protocol", v.SameProtocol);
  w.member("damaged", v.Damaged);
  w.key("verification");
  w.beginObject();
  w.member("verdict", v.Verdict);
  w.member("findings", v.Findings);
  w.endObject();
  w.endObject();
}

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
    w.member("damaged", v.Damaged);
    w.key("runs");
    w.beginArray();
    for (const auto& run : v.Runs) appendJson(w, run);
    w.endArray();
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

History listHistory(const RunSetup& setup) {
  History history;
  const protocolInfo inUse = setup.bundle.fingerprint();
  std::size_t listed = 0;
  for (const auto& candidate : candidatesIn(setup.outputBase, true)) {
    if (listed >= kHistoryRunLimit) {
      history.Truncated = true;
      break;
    }
    const std::string folder = joinPath(setup.outputBase, candidate.name);
    HistoryEntry entry;
    if (!candidate.study) {
      entry.Run = describeRun(folder, candidate.id, setup.bundle, inUse);
      ++listed;
      history.Entries.push_back(std::move(entry));
      continue;
    }
    entry.StudyID = candidate.id;
    entry.Folder = folder;
    std::optional<StudyRecord> record;
    if (auto dir = ConfinedDirectory::open(folder)) {
      if (auto bytes = dir->readFile("STUDY.json", kReceiptFileLimit)) {
        if (auto parsed = parseStudyFile(*bytes)) record = std::move(*parsed);
      }
    }
    if (record) {
      entry.CreatedAt = record->CreatedAt;
      entry.Status = record->Status;
      entry.Arms = record->Arms;
      entry.Repeats = record->Repeats;
    } else {
      entry.Damaged = true;
    }
    for (const auto& run : candidatesIn(folder, false)) {
      if (listed >= kHistoryRunLimit) {
        history.Truncated = true;
        break;
      }
      entry.Runs.push_back(describeRun(joinPath(folder, run.name), run.id, setup.bundle, inUse));
      ++listed;
    }
    history.Entries.push_back(std::move(entry));
  }
  return history;
}

std::optional<std::string> findRunFolder(const RunSetup& setup, const std::string& runID) {
  static const std::regex idPattern("[0-9a-f]{24}");
  if (!std::regex_match(runID, idPattern)) return std::nullopt;
  for (const auto& candidate : candidatesIn(setup.outputBase, true)) {
    const std::string folder = joinPath(setup.outputBase, candidate.name);
    if (!candidate.study) {
      if (candidate.id == runID) return folder;
      continue;
    }
    for (const auto& run : candidatesIn(folder, false)) {
      if (run.id == runID) return joinPath(folder, run.name);
    }
  }
  return std::nullopt;
}

}  // namespace zevu
