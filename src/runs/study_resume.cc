#include "runs/study_resume.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/paths.h"
#include "runs/history.h"
#include "runs/records.h"
#include "runs/verify.h"

namespace zevu {

namespace fs = std::filesystem;

namespace {

// A study that cannot be resumed conflicts with what its folder holds, whatever the reason.
[[nodiscard]] tl::unexpected<Error> refused(const char* why) {
  return fail(why, ErrorKind::conflict);
}

}  // namespace

Result<StudyRecord> resumeRecord(const std::string& folder, const Bundle& bundle,
                                 std::chrono::system_clock::time_point now) {
  StudyVerification checked = verifyStudyFolder(folder, bundle);
  if (!checked.record) return refused(kStudyRecordDoesNotCheckOut);
  StudyRecord record = std::move(*checked.record);
  if (record.Status == runStatus::kComplete || record.Status == runStatus::kCancelled ||
      record.Status == runStatus::kFailed || record.Status == kStudyDecided ||
      record.Status == kStudyOpenAtCap) {
    return refused(kStudyEnded);
  }
  if (!(record.Protocol == bundle.fingerprint())) return refused(kStudyOtherProtocol);
  // The unlisted run of a study under way makes its check incomplete, never a mismatch.
  // Each stop leaves at most one run unlisted: past those the check names, none can fit.
  if (record.Status != runStatus::kRunning || checked.study.verdict == verdicts::kMismatch ||
      !checked.offPlan.empty() || checked.unlistedMore > 0) {
    return refused(kStudyRecordDoesNotCheckOut);
  }
  for (const auto& run : checked.runs) {
    if (run.result.verdict != verdicts::kVerified) return refused(kStudyRecordDoesNotCheckOut);
  }
  // In name order, which is the order the runs started in.
  for (const auto& name : checked.unlisted) {
    const std::string path = joinPath(folder, name);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(toFsPath(path), ec)) || !runIDOfFolderName(name)) {
      return refused(kStudyRecordDoesNotCheckOut);
    }
    const std::string receiptPath = joinPath(path, "RECEIPT.json");
    if (fs::symlink_status(toFsPath(receiptPath), ec).type() == fs::file_type::not_found) {
      record.InterruptedRuns.push_back(name);
      continue;
    }
    CheckedRun run = checkRunFolder(path, bundle);
    const bool fits = run.result.verdict == verdicts::kVerified && run.record &&
                      run.record->Execution.RequestedArms == record.Arms &&
                      run.record->Protocol == record.Protocol &&
                      static_cast<std::int64_t>(record.Runs.size()) < record.Repeats;
    if (!fits) return refused(kStudyRecordDoesNotCheckOut);
    record.Runs.push_back(name);
  }
  // The first schema lacks the lists a resumption writes; a later one keeps its own.
  if (record.Schema == kStudySchemaV1) record.Schema = std::string(kStudySchema);
  record.ResumedAt.push_back(receiptTime(now));
  return record;
}

Result<StudyRecord> extendRecord(const std::string& folder, const Bundle& bundle,
                                 std::int64_t maxRuns) {
  StudyVerification checked = verifyStudyFolder(folder, bundle);
  if (!checked.record) return refused(kStudyRecordDoesNotCheckOut);
  StudyRecord record = std::move(*checked.record);
  if (!record.Design) return refused(kStudyHasNoDesign);
  if (record.Status == runStatus::kRunning) return refused(kStudyNotEnded);
  if (record.Status != kStudyOpenAtCap && record.Status != runStatus::kCancelled) {
    return refused(kStudyNotExtensible);
  }
  if (!(record.Protocol == bundle.fingerprint())) return refused(kStudyOtherProtocol);
  if (checked.study.verdict != verdicts::kVerified) return refused(kStudyRecordDoesNotCheckOut);
  // Decided is decided: the replay of the receipts, not the record, says whether it is.
  if (replayDesign(*record.Design, listedReceipts(folder, record, bundle)).allDecided()) {
    return refused(kStudyNotExtensible);
  }
  const auto done = static_cast<std::int64_t>(record.Runs.size());
  if (maxRuns <= std::max(record.Repeats, done) || maxRuns > kMaxDesignRuns) {
    return fail(kExtensionOutOfRange, ErrorKind::invalidRequest);
  }
  record.Extensions.push_back({done, maxRuns});
  record.Repeats = maxRuns;
  record.Status = std::string(runStatus::kRunning);
  return record;
}

std::vector<receipt> listedReceipts(const std::string& folder, const StudyRecord& record,
                                    const Bundle& bundle) {
  std::vector<receipt> out;
  for (const auto& name : record.Runs) {
    CheckedRun run = checkRunFolder(joinPath(folder, name), bundle);
    if (run.record) out.push_back(std::move(*run.record));
  }
  return out;
}

}  // namespace zevu
