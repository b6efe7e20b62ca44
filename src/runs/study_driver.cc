#include "runs/study_driver.h"

#include <chrono>

#include "base/paths.h"
#include "platform/confined_directory.h"
#include "platform/files.h"
#include "platform/termination.h"
#include "runs/output_patterns.h"
#include "runs/records.h"
#include "runs/run_driver.h"
#include "runs/study_lock.h"
#include "runs/study_record.h"
#include "runs/study_resume.h"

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

// Runs the study of record in folder, whose lock is held, until as many runs as it plans have
// receipts (for a study with a design: until every declared pair is decided, or its cap), a
// cancel or a failure, then writes its final status.
void driveRuns(const RunSetup& setup, RunRegistry& registry, const ContextPtr& studyCtx,
               const std::string& folder, StudyRecord& record, FileLock& lock) {
  const std::string& studyID = record.StudyID;
  // An agent can remove or replace the lock file, and another service could then take the study
  // up: the lock is made sure of before each later write of the record, and a study that
  // another service holds is left to it, its record no longer written from here.
  bool lockLost = false;
  std::string lockFailure;
  auto lockHeld = [&] {
    if (lockLost) return false;
    if (Status kept = keepStudyLock(folder, lock); !kept) {
      lockLost = true;
      lockFailure = "could not lock the study folder";
      if (kept.error().kind == ErrorKind::conflict) lockFailure = kStudyRunningElsewhere;
    }
    return !lockLost;
  };
  // A design's decisions are always replayed from the receipts, never read from the record.
  std::vector<receipt> receipts;
  std::optional<SequentialReplay> replay;
  if (record.Design) {
    receipts = listedReceipts(folder, record, setup.bundle);
    replay = replayDesign(*record.Design, receipts);
  }
  auto publishFigures = [&] {
    if (!record.Design) return;
    (void)registry.updateStudy(
        studyID, [&](StudyState& state) { state.Pairs = designFigures(*record.Design, *replay); });
  };
  publishFigures();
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
  if (record.Design) runSetup.studyDesignSHA256 = designDigest(*record.Design);
  std::string failure;
  while (static_cast<std::int64_t>(record.Runs.size()) < record.Repeats && !studyCtx->done()) {
    // No run is started once the question is decided.
    if (replay && replay->allDecided()) break;
    const std::vector<std::string> arms =
        record.Design ? conditionsToRun(*record.Design, record.Arms, *replay) : record.Arms;
    auto run = registry.admit(studyID);
    if (!run) {
      failure = "could not start run";
      break;
    }
    (void)registry.updateStudy(studyID, [&](StudyState& state) {
      state.CurrentRun = run->runID;
      state.RunIDs.push_back(run->runID);
    });
    executeRun(runSetup, registry, run->ctx, run->runID, arms);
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
    if (replay) {
      receipts.push_back(*ran->Receipt);
      *replay = replayDesign(*record.Design, receipts);
      publishFigures();
    }
    if (!lockHeld()) {
      failure = lockFailure;
      break;
    }
    // The record on disk must list every run done; more runs would only widen the gap.
    if (!writeStudyFile(folder, record)) {
      failure = "could not write the study record";
      break;
    }
    // Left as a stop of the service leaves it, with this run listed: resumable.
    const bool runsLeft = static_cast<std::int64_t>(record.Runs.size()) < record.Repeats &&
                          !(replay && replay->allDecided());
    if (runsLeft && ran->Receipt && endedOnUsageLimit(*ran->Receipt) && !studyCtx->done()) {
      (void)registry.updateStudy(studyID, [&](StudyState& state) {
        state.Status = runStatus::kFailed;
        state.Error = kStudyUsageLimitStop;
        state.CurrentRun.reset();
      });
      return;
    }
  }

  if (!lockHeld() && failure.empty()) failure = lockFailure;
  if (!failure.empty()) {
    record.Status = runStatus::kFailed;
  } else if (studyCtx->done()) {
    record.Status = runStatus::kCancelled;
  } else if (replay) {
    record.Status = replay->allDecided() ? kStudyDecided : kStudyOpenAtCap;
  } else {
    record.Status = runStatus::kComplete;
  }
  // A study whose record still says "running" on disk has not ended there: it fails, with the
  // first cause kept.
  if (!lockLost && !writeStudyFile(folder, record) && failure.empty()) {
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
                std::int64_t repeats, const std::optional<StudyDesign>& design) {
  const auto created = std::chrono::system_clock::now();
  const std::string folder = joinPath(setup.outputBase, studyFolderName(created, studyID));
  if (!isPathText(setup.outputBase) || !createNewDirectory(folder)) {
    return failStudy(registry, studyID, "could not create the local study folder");
  }
  // Held until the study's final status is on disk: no other service takes the study up.
  auto lock = lockStudy(folder);
  if (!lock) return failStudy(registry, studyID, "could not lock the study folder");
  StudyRecord record;
  record.StudyID = studyID;
  record.CreatedAt = receiptTime(created);
  record.Arms = arms;
  record.Repeats = repeats;
  record.Protocol = setup.bundle.fingerprint();
  record.Status = runStatus::kRunning;
  if (design) {
    record.Schema = std::string(kStudySchemaV3);
    record.StoppingRule = std::string(kSequentialStoppingRule);
    record.Design = design;
    record.Repeats = design->MaxRuns;
  }
  driveRuns(setup, registry, studyCtx, folder, record, *lock);
}

}  // namespace

void executeStudy(const RunSetup& setup, RunRegistry& registry, const ContextPtr& studyCtx,
                  const std::string& studyID, const std::vector<std::string>& arms,
                  std::int64_t repeats, const std::optional<StudyDesign>& design) {
  // Nothing that goes wrong inside a study may end the service or keep its slot.
  try {
    driveStudy(setup, registry, studyCtx, studyID, arms, repeats, design);
  } catch (...) {
    failStudy(registry, studyID, "study failed on an internal error");
  }
  registry.releaseStudy(studyID);
}

void resumeStudy(const RunSetup& setup, RunRegistry& registry, const ContextPtr& studyCtx,
                 const std::string& folder, StudyRecord record, FileLock lock) {
  const std::string studyID = record.StudyID;
  try {
    driveRuns(setup, registry, studyCtx, folder, record, lock);
  } catch (...) {
    failStudy(registry, studyID, "study failed on an internal error");
  }
  // Before the slot, so that a resumption the slot lets in finds the lock free.
  lock.unlock();
  registry.releaseStudy(studyID);
}

}  // namespace zevu
