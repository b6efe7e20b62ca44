/*
 * Takes, keeps and reads the lock file of a study folder. lockStudy turns a tryLock error into a
 * wrapped error and a lock held elsewhere into a conflict. keepStudyLock retakes the lock through
 * lockStudy unless inPlace reports it still stands. readStudyStatus tests the lock only for a
 * recorded "running" status.
 */
#include "runs/study_lock.h"

#include "base/paths.h"
#include "runs/records.h"
#include "runs/study_resume.h"

namespace zevu {

Result<FileLock> lockStudy(const std::string& folder) {
  auto taken = FileLock::tryLock(joinPath(folder, std::string(kStudyLockName)));
  if (!taken) return wrapError("could not lock the study folder", taken.error());
  // tryLock succeeded but took nothing, so another holder has the file.
  if (!*taken) return fail(kStudyRunningElsewhere, ErrorKind::conflict);
  return std::move(**taken);
}

Status keepStudyLock(const std::string& folder, FileLock& lock) {
  auto inPlace = lock.inPlace();
  if (inPlace && *inPlace) return {};
  auto again = lockStudy(folder);
  if (!again) return tl::unexpected(again.error());
  lock = std::move(*again);
  return {};
}

StudyReading readStudyStatus(const std::string& folder, const std::string& recorded) {
  if (recorded != runStatus::kRunning) return {recorded, false};
  auto held = FileLock::heldElsewhere(joinPath(folder, std::string(kStudyLockName)));
  if (held && *held) return {recorded, true};
  return {std::string(kStudyInterrupted), false};
}

}  // namespace zevu
