/*
 * Remembers checks of run and study folders so they can be answered again. stillTrue copies an
 * entry under the lock and tests its inputs outside it. keptOf trims each run check before it is
 * kept or returned. checkRun and checkStudy make a fresh check with freshInputs, count it, and
 * keep it only when its inputs are complete. A study checks its runs through checkRun, so each
 * run's inputs join the study's and the run checks are kept as well.
 */
#include "runs/verification_cache.h"

#include "base/text.h"

namespace zevu {
namespace {

// The kept check of folder in kept when its inputs still hold. The look at the inputs happens
// outside the lock: it asks the file system, and another thread may keep a newer check
// meanwhile, which is no less true.
template <class T>
std::optional<T> stillTrue(std::mutex& mu, const std::map<std::string, T>& kept,
                           const std::string& folder) {
  std::optional<T> copy;
  {
    std::lock_guard lock(mu);
    auto found = kept.find(folder);
    if (found == kept.end()) return std::nullopt;
    // The entry is copied because another thread may replace or clear it while its inputs are
    // tested.
    copy = found->second;
  }
  if (!copy->inputs.unchanged()) return std::nullopt;
  return copy;
}

void cutText(std::string& text) {
  // A text at or below the limit is left whole. A 5000-byte finding becomes the first 1024 bytes,
  // less the length of the cut mark, followed by the mark.
  if (text.size() > kKeptTextLimit) text = cutToLimit(text, kKeptTextLimit);
}

void cutTexts(std::vector<std::string>& texts) {
  for (auto& text : texts) cutText(text);
}

// What is kept of an arm: what it scored and how, without the digests of its files.
armReceipt keptArm(armReceipt arm) {
  // The arm is built from nothing, so its file digests, such as the answer and T5 SHA-256, stay at
  // their defaults.
  armReceipt out;
  out.Arm = std::move(arm.Arm);
  out.Label = std::move(arm.Label);
  cutText(out.Label);
  out.Status = std::move(arm.Status);
  out.ExitCode = arm.ExitCode;
  out.DurationMS = arm.DurationMS;
  out.ReportedTokens = arm.ReportedTokens;
  out.Error = std::move(arm.Error);
  if (out.Error) cutText(*out.Error);
  out.ObservedModel = std::move(arm.ObservedModel);
  if (out.ObservedModel) cutText(*out.ObservedModel);
  out.Score.TaskPoints = arm.Score.TaskPoints;
  out.Score.ClaimStatusCorrect = arm.Score.ClaimStatusCorrect;
  out.Score.AnswerCorrect = arm.Score.AnswerCorrect;
  out.Score.Materialization = arm.Score.Materialization;
  out.Score.TotalPoints = arm.Score.TotalPoints;
  // The task detail is kept whole and is not cut.
  out.Score.TaskDetail = std::move(arm.Score.TaskDetail);
  out.Score.SevereFalseSupport = std::move(arm.Score.SevereFalseSupport);
  cutTexts(out.Score.SevereFalseSupport);
  return out;
}

}  // namespace

CheckedRun keptOf(CheckedRun run) {
  cutTexts(run.result.findings);
  // A run without a receipt keeps only its trimmed findings.
  if (!run.record) return run;
  receipt& read = *run.record;
  // Every field not copied below keeps its default; a version text of megabytes, for one, becomes
  // "".
  receipt kept;
  kept.Status = std::move(read.Status);
  kept.RunID = std::move(read.RunID);
  kept.StartedAt = std::move(read.StartedAt);
  kept.CompletedAt = std::move(read.CompletedAt);
  kept.Protocol = std::move(read.Protocol);
  kept.StudyDesignSHA256 = std::move(read.StudyDesignSHA256);
  kept.Execution = executionInfo{};
  kept.Execution.RequestedArms = std::move(read.Execution.RequestedArms);
  kept.Execution.RandomizedOrder = std::move(read.Execution.RandomizedOrder);
  kept.ClaimBoundary.clear();
  for (auto& arm : read.Arms) kept.Arms.push_back(keptArm(std::move(arm)));
  run.record = std::move(kept);
  return run;
}

CheckInputs VerificationCache::freshInputs() const {
  CheckInputs inputs;
  // With the default 2000 ms, a file modified or changed less than 2 s before this call makes the
  // check incomplete. With 0, only a change at or after this moment does.
  inputs.settledBeforeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               (std::chrono::system_clock::now() - settleTime_).time_since_epoch())
                               .count();
  return inputs;
}

CheckedRun VerificationCache::checkRun(const std::string& folder, CheckInputs* inputs) {
  if (auto kept = stillTrue(mu_, runs_, folder)) {
    // The remembered inputs are added too, so a study built on this run notices when the run
    // changes.
    if (inputs) inputs->add(kept->inputs);
    return std::move(kept->value);
  }
  CheckInputs looked = freshInputs();
  CheckedRun run = keptOf(checkRunFolder(folder, bundle_, &looked));
  ++checksMade_;
  if (inputs) inputs->add(looked);
  // An incomplete check is returned but not kept, so the next call makes it again.
  if (looked.complete) {
    std::lock_guard lock(mu_);
    // The whole map is dropped rather than one entry, so the 4097th check kept finds the map
    // empty.
    if (runs_.size() >= kKeptLimit) runs_.clear();
    runs_.insert_or_assign(folder, Kept<CheckedRun>{run, std::move(looked)});
  }
  return run;
}

StudyVerification VerificationCache::checkStudy(const std::string& folder, const ContextPtr& ctx) {
  // A kept study's inputs include those of its runs, so a change in any run invalidates the study.
  if (auto kept = stillTrue(mu_, studies_, folder)) return std::move(kept->value);
  CheckInputs looked = freshInputs();
  // A study's runs are checked one by one; a request that has gone stops at the next.
  StudyVerification study = verifyStudyFolder(
      folder, bundle_, &looked, [&](const std::string& runFolder, CheckInputs* inputs) {
        // Marking the inputs incomplete keeps both this placeholder run and the study from being
        // remembered.
        if (ctx->done()) {
          if (inputs) inputs->complete = false;
          return CheckedRun{
              runFolder, {std::string(verdicts::kIncomplete), {"not checked"}}, {}, {}};
        }
        // Going through checkRun reuses remembered runs and keeps the fresh ones.
        return checkRun(runFolder, inputs);
      });
  cutTexts(study.study.findings);
  ++checksMade_;
  // ctx is asked again: a study whose context ended is never kept, even when every run was
  // checked.
  if (looked.complete && !ctx->done()) {
    std::lock_guard lock(mu_);
    if (studies_.size() >= kKeptLimit) studies_.clear();
    studies_.insert_or_assign(folder, Kept<StudyVerification>{study, std::move(looked)});
  }
  return study;
}

}  // namespace zevu
