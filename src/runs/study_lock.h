// One service drives a study. The service that drives a study holds the lock of its folder, an
// exclusive lock on the file .zevu-lab.lock in it (platform/file_lock.h), from before STUDY.json
// is first written (or, for a resumption, before it is read) until the study's final status is
// on disk; the system releases it when that service ends in any way. A second service on the
// same output folder reads the lock: a study whose STUDY.json says "running" is "interrupted"
// only when its lock is free, and otherwise still "running", in another service, which that
// second service can neither resume nor write to.
//
// The lock file is a regular file, not a run folder: the history, the comparison and the
// verifier pass it over as they pass over every file of a study folder but STUDY.json.
//
// Free functions of the file system; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file_lock.h"

namespace zevu {

// The name of the lock file in a study folder.
inline constexpr std::string_view kStudyLockName = ".zevu-lab.lock";

// The refusal of a study whose lock another service holds: a conflict.
inline constexpr const char* kStudyRunningElsewhere = "study is running in another service";

// Takes the lock of the study in folder: the lock, or a conflict kStudyRunningElsewhere, or an
// error "could not lock the study folder: cause".
[[nodiscard]] Result<FileLock> lockStudy(const std::string& folder);

// Makes sure that lock, taken by lockStudy(folder), still keeps other services out: when its
// file was removed or replaced (an agent can do either; the service never does), takes the lock
// of whatever stands at its name now, and fails as lockStudy does when another service holds it.
[[nodiscard]] Status keepStudyLock(const std::string& folder, FileLock& lock);

// How a study reads to a service that is not driving it, from the status its STUDY.json
// records.
struct StudyReading {
  std::string status;             // "interrupted" for a "running" study whose lock is free
  bool inAnotherService = false;  // "running", and another service holds its lock
};
// Reads recorded for the study in folder. A lock that cannot be tested is taken for a free
// one: the study reads "interrupted", and a resumption then finds out.
StudyReading readStudyStatus(const std::string& folder, const std::string& recorded);

}  // namespace zevu
