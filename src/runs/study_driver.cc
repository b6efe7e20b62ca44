#include "runs/study_driver.h"

#include <chrono>

#include "base/paths.h"
#include "platform/confined_directory.h"
#include "platform/files.h"
#include "platform/termination.h"
#include "runs/output_patterns.h"
#include "runs/records.h"
#include "runs/run_driver.h"
#include "runs/study_record.h"

namespace zevu {

namespace {

void failStudy(RunRegistry& registry, const std::string& studyID, const std::string& message) {
  (void)registry.updateStudy(studyID, [&](StudyState& state) {
    state.Status = runStatus::kFailed;
    state.Error = message;
    state.CurrentRun.reset();
  });
}

// Written beside and renamed over, so that STUDY.json is never seen half-written.
Status writeStudyFile(const std::string& folder, const StudyRecord& record) {
  return replaceFileAtomically(joinPath(folder, "STUDY.json"), studyFileText(record));
}

void addArmsDone(std::vector<StudyArmDone>& out, const receipt& run) {
  for (const auto& arm : run.Arms) {
    out.push_back({run.RunID, arm.Arm, arm.Score.TotalPoints, arm.Status, arm.DurationMS});
  }
}

// The arms of the runs a resumed study had done, from their receipts; a receipt that cannot be
// read adds none (its study would not have been resumed).
std::vector<StudyArmDone> armsDoneIn(const std::string& folder, const StudyRecord& record) {
  std::vector<StudyArmDone> out;
  for (const auto& name : record.Runs) {
    auto dir = ConfinedDirectory::open(joinPath(folder, name));
    if (!dir) continue;
    auto text = dir->readFile("RECEIPT.json", kReceiptFileLimit);
    if (!text) continue;
    if (auto read = parseReceiptFile(*text)) addArmsDone(out, *read);
  }
  return out;
}

// Whether an arm of the run ended on the agent's usage limit.
bool endedOnUsageLimit(const receipt& run) {
  for (const auto& arm : run.Arms) {
    if (arm.Status == armStatus::kRunnerError && arm.Error &&
        arm.Error->find(kUsageLimitReached) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Runs the study of record in folder until as many runs as it plans have receipts, a cancel or
// a failure, then writes its final status.
void driveRuns(const RunSetup& setup, RunRegistry& registry, const ContextPtr& studyCtx,
               const std::string& folder, StudyRecord& record) {
  const std::string& studyID = record.StudyID;
  // The record is on disk, with this start or resumption in it, before the next run starts.
  if (!writeStudyFile(folder, record)) {
    return failStudy(registry, studyID, "could not write the study record");
  }
  std::vector<StudyArmDone> armsBefore = armsDoneIn(folder, record);
  bool registered = registry.updateStudy(studyID, [&](StudyState& state) {
    // Also over "cancelling": a cancel that came while queued still takes effect below.
    if (state.Status == runStatus::kQueued) state.Status = runStatus::kRunning;
    state.OutputFolder = folder;
    state.ArmsDone = std::move(armsBefore);
  });
  if (!registered) return;

  // Each run of the study is an ordinary run whose folder lies inside the study's.
  RunSetup runSetup = setup;
  runSetup.outputBase = folder;
  std::string failure;
  while (static_cast<std::int64_t>(record.Runs.size()) < record.Repeats && !studyCtx->done()) {
    auto run = registry.admit(studyID);
    if (!run) {
      failure = "could not start run";
      break;
    }
    (void)registry.updateStudy(studyID, [&](StudyState& state) {
      state.CurrentRun = run->runID;
      state.RunIDs.push_back(run->runID);
    });
    executeRun(runSetup, registry, run->ctx, run->runID, record.Arms);
    // A stop is ending the service: the study's record stays as the last run left it, and the
    // study can be resumed by a later start.
    if (terminationStarted()) return;
    auto ran = registry.find(run->runID);
    if (ran && !ran->OutputFolder.empty()) {
      record.Runs.push_back(lastComponent(ran->OutputFolder));
    }
    (void)registry.updateStudy(studyID, [&](StudyState& state) {
      state.CompletedRuns = static_cast<std::int64_t>(record.Runs.size());
      state.CurrentRun.reset();
      if (ran && ran->Receipt) addArmsDone(state.ArmsDone, *ran->Receipt);
    });
    if (!ran || ran->Status == runStatus::kFailed) {
      failure = "a run of the study failed";
      break;
    }
    // A run whose receipt is not on disk is no evidence: a study that went on would end
    // "complete" with a hole that no check of its folder could explain.
    if (!hasDurableReceipt(*ran)) {
      failure = "no durable receipt for run " + run->runID;
      break;
    }
    // A cancel of the study's current run is a cancel of the study.
    if (ran->Status == runStatus::kCancelled) (void)registry.cancelStudy(studyID);
    // The record on disk must list every run done; more runs would only widen the gap.
    if (!writeStudyFile(folder, record)) {
      failure = "could not write the study record";
      break;
    }
    // Left as a stop of the service leaves it, with this run listed: resumable.
    const bool runsLeft = static_cast<std::int64_t>(record.Runs.size()) < record.Repeats;
    if (runsLeft && ran->Receipt && endedOnUsageLimit(*ran->Receipt) && !studyCtx->done()) {
      (void)registry.updateStudy(studyID, [&](StudyState& state) {
        state.Status = runStatus::kFailed;
        state.Error = kStudyUsageLimitStop;
        state.CurrentRun.reset();
      });
      return;
    }
  }

  if (!failure.empty()) {
    record.Status = runStatus::kFailed;
  } else {
    record.Status = studyCtx->done() ? runStatus::kCancelled : runStatus::kComplete;
  }
  // A study whose record still says "running" on disk has not ended there: it fails, with the
  // first cause kept.
  if (!writeStudyFile(folder, record) && failure.empty()) {
    failure = "could not write the study record";
    record.Status = runStatus::kFailed;
  }
  (void)registry.updateStudy(studyID, [&](StudyState& state) {
    state.Status = record.Status;
    state.CurrentRun.reset();
    if (!failure.empty()) state.Error = failure;
  });
}

void driveStudy(const RunSetup& setup, RunRegistry& registry, const ContextPtr& studyCtx,
                const std::string& studyID, const std::vector<std::string>& arms,
                std::int64_t repeats) {
  const auto created = std::chrono::system_clock::now();
  const std::string folder = joinPath(setup.outputBase, studyFolderName(created, studyID));
  if (!isPathText(setup.outputBase) || !createDirectories(folder)) {
    return failStudy(registry, studyID, "could not create the local study folder");
  }
  StudyRecord record;
  record.StudyID = studyID;
  record.CreatedAt = receiptTime(created);
  record.Arms = arms;
  record.Repeats = repeats;
  record.Protocol = setup.bundle.fingerprint();
  record.Status = runStatus::kRunning;
  driveRuns(setup, registry, studyCtx, folder, record);
}

}  // namespace

void executeStudy(const RunSetup& setup, RunRegistry& registry, const ContextPtr& studyCtx,
                  const std::string& studyID, const std::vector<std::string>& arms,
                  std::int64_t repeats) {
  // Nothing that goes wrong inside a study may end the service or keep its slot.
  try {
    driveStudy(setup, registry, studyCtx, studyID, arms, repeats);
  } catch (...) {
    failStudy(registry, studyID, "study failed on an internal error");
  }
  registry.releaseStudy(studyID);
}

void resumeStudy(const RunSetup& setup, RunRegistry& registry, const ContextPtr& studyCtx,
                 const std::string& folder, StudyRecord record) {
  const std::string studyID = record.StudyID;
  try {
    driveRuns(setup, registry, studyCtx, folder, record);
  } catch (...) {
    failStudy(registry, studyID, "study failed on an internal error");
  }
  registry.releaseStudy(studyID);
}

}  // namespace zevu
