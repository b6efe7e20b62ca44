// Checks of run and study folders remembered for the life of the process, each with what it
// looked at (verify.h's CheckInputs): a check is made again only when an entry it looked at no
// longer has the identity it had, so a history or a comparison of an output folder that has not
// changed costs a look at each file's identity instead of a read of every log. Nothing is kept
// on disk; a new process checks everything once.
//
// What is kept of a check, and answered from fresh and remembered checks alike, is what the
// history, the comparison and a study's check read back: the verdict, the findings and of the
// receipt its run ID, times, status, protocol, requested arms and per arm its key, label,
// status, error, exit code, duration, tokens, model and score without digests, and the design
// digest of a run of a study with one (keptOf). A receipt may
// hold up to 4 MiB, nearly all of it text that no reader shows; each label, error and finding
// kept is cut to kKeptTextLimit.
//
// A remembered check is always one that was made: two checks of the same folder made at once
// both run, and either may be kept. Safe from any number of threads; the checks themselves run
// outside the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/context.h"
#include "protocol/bundle.h"
#include "runs/verify.h"

namespace zevu {

// The longest label, error or finding a kept check holds; a longer one is cut as cutToLimit
// (base/text.h) cuts it.
inline constexpr std::size_t kKeptTextLimit = 1024;

// What a VerificationCache keeps of a check of a run folder (see above).
CheckedRun keptOf(CheckedRun run);

class VerificationCache {
 public:
  // How long after its last change a file is taken to be settled (see CheckInputs): checks
  // that looked at a file changed more recently are made again at the next call.
  static constexpr std::chrono::milliseconds kSettleTime{2000};

  // bundle must outlive the cache.
  explicit VerificationCache(const Bundle& bundle,
                             std::chrono::milliseconds settleTime = kSettleTime)
      : bundle_(bundle), settleTime_(settleTime) {}
  VerificationCache(const VerificationCache&) = delete;
  VerificationCache& operator=(const VerificationCache&) = delete;

  // checkRunFolder of folder, made again only when something it looked at has changed; what
  // it looked at is added to inputs when given.
  CheckedRun checkRun(const std::string& folder, CheckInputs* inputs = nullptr);
  // verifyStudyFolder of folder, its runs checked through checkRun. A check that ctx ended
  // halfway is neither kept nor to be used.
  StudyVerification checkStudy(const std::string& folder, const ContextPtr& ctx);

  // How many checks were made rather than remembered, runs and studies together.
  std::uint64_t checksMade() const { return checksMade_.load(); }

 private:
  template <class T>
  struct Kept {
    T value;
    CheckInputs inputs;
  };

  // Folders come and go over months; past this many kept checks of one kind, all are dropped
  // and made again as they are asked for.
  static constexpr std::size_t kKeptLimit = 4096;

  // Fresh inputs for a check starting now.
  CheckInputs freshInputs() const;

  const Bundle& bundle_;
  const std::chrono::milliseconds settleTime_;
  std::mutex mu_;
  std::map<std::string, Kept<CheckedRun>> runs_;
  std::map<std::string, Kept<StudyVerification>> studies_;
  std::atomic<std::uint64_t> checksMade_{0};
};

}  // namespace zevu
