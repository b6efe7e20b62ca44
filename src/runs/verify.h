// Checking a run folder or a study folder, after the fact, against what it records: that
// RECEIPT.json (and STUDY.json) is exactly as the service writes it and agrees with the folder
// it lies in, that each file an arm left behind still has the SHA-256 digest the receipt holds
// for it, and that each arm's answers still earn exactly the score the receipt gives them under
// the bundle's answer key. Used by the zevu-lab-verify executable and open to the service.
//
// The folders hold what an agent wrote and may have been changed since by anyone, so they are
// read as the arm reads them: through confined directories (no link followed, regular files
// with one link only), each file up to the limit it was written or read under.
//
// A verification ends in one of four verdicts:
//   "verified"      every check above holds;
//   "mismatch"      something recorded is not what was found, or a file is refused;
//   "incomplete"    a file or folder the record names is missing, and nothing contradicts it;
//   "digests only"  the receipt and every file match, but the scores were not recomputed: the
//                   receipt's answer key is not the bundle's (the finding "different protocol:
//                   not re-scored"), and another key would score the same answers differently.
//                   Scores that were not checked are never called verified, nor a mismatch.
// An arm whose agent was charged for tampering (see runs/arm.h) is held to the default score:
// one that moved or replaced its own folder to no digests either, and its folder is not read;
// one that changed the run folder outside its own to the digests of its log and final message.
// Files of an earlier arm changed while such an arm ran make the run a mismatch whose finding
// names the arm. mismatch outranks incomplete, which outranks digests only. Each finding says in
// plain words which file or record it is about, what was recorded and what was found.
//
// Plain functions of the file system and a const bundle: safe from any thread, and several may
// read the same folders at once.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_identity.h"
#include "protocol/bundle.h"
#include "runs/records.h"
#include "runs/study_record.h"

namespace zevu {

// The verdicts, as a Verification spells them.
namespace verdicts {
inline constexpr std::string_view kVerified = "verified";
inline constexpr std::string_view kMismatch = "mismatch";
inline constexpr std::string_view kIncomplete = "incomplete";
inline constexpr std::string_view kDigestsOnly = "digests only";
}  // namespace verdicts

// The outcome of one check: the verdict and, unless it is "verified", why.
struct Verification {
  std::string verdict{verdicts::kVerified};
  std::vector<std::string> findings;
};

// A run folder's verification and, when its RECEIPT.json could be read as this program writes
// it, the receipt (whatever the verdict).
struct CheckedRun {
  std::string folder;  // as it was given; for a run of a study, its name in the study folder
  Verification result;
  std::optional<receipt> record;
  // The finding that files of an earlier arm changed after it was scored while a later arm
  // ran whose agent was charged for tampering, when there is one: why the run does not verify.
  std::optional<std::string> tampering;
};

// What may keep a run a study lists from standing for it, beside its own verdict.
namespace study_verdicts {
inline constexpr std::string_view kMissing = "missing";  // no folder stands at its name
// A run folder in the study folder that STUDY.json does not list.
inline constexpr std::string_view kNotPartOfStudy = "not part of the study";
// A run that was under way when the service that ran the study stopped (STUDY.json v2 records
// it): it has no receipt, as expected, and counts for nothing.
inline constexpr std::string_view kInterrupted = "interrupted";
}  // namespace study_verdicts

struct StudyVerification {
  // The study as a whole: STUDY.json and how it matches the folders inside, and the finding
  // "runs not verified: ..." naming each run that is not, so verified only when every run is.
  Verification study;
  // STUDY.json as read, when it could be.
  std::optional<StudyRecord> record;
  // One per run STUDY.json lists, in its order (a missing one is incomplete).
  std::vector<CheckedRun> runs;
  // By folder name, the listed runs that cannot stand for the study whatever their own
  // verdict: "missing", or "mismatch" for a receipt of other arms or another protocol.
  std::map<std::string, std::string> offPlan;
  // The folders and links in the study folder that STUDY.json does not list (every one when it
  // cannot be read): the first kUnlistedNamedLimit by name in byte order, and how many more.
  std::vector<std::string> unlisted;
  std::size_t unlistedMore = 0;
  // The runs STUDY.json records as interrupted, in its order; never checked as runs.
  std::vector<std::string> interrupted;
};

// What a check looked at: every folder and file it opened, listed or found missing, by path,
// each with its identity taken before it was read (nothing when no entry stood there). While
// every entry keeps its identity, the same check would find the same again: a change made
// during the check shows as a change afterwards.
struct CheckInputs {
  std::vector<std::pair<std::string, std::optional<FileIdentity>>> entries;
  bool complete = true;  // false when an entry could not be looked at: nothing to rely on
  // File systems move their clocks in ticks of milliseconds, so a file changed twice within one
  // tick, once before it was looked at and once after, keeps its identity. An entry changed at
  // or after this time (nanoseconds since 1970) makes the inputs incomplete, as settled entries
  // are the only ones whose identity tells.
  std::optional<std::int64_t> settledBeforeNs;

  // Looks at path now and adds it.
  void note(const std::string& path);
  // Adds what another check looked at.
  void add(const CheckInputs& other);
  // True when every entry still has the identity it had, looked at afresh.
  bool unchanged() const;
};

// Checks the run folder at folder for a study check, adding what it looked at to inputs (may
// be null): checkRunFolder itself, or a check that remembers earlier ones.
using RunFolderCheck = std::function<CheckedRun(const std::string& folder, CheckInputs* inputs)>;

// The most folders a study does not list that are named, in its check, its history and its
// comparison; the rest are counted (moreText).
inline constexpr std::size_t kUnlistedNamedLimit = 100;

// "and 199,900 more": what stands for the count of things not named.
std::string moreText(std::size_t count);

// The most runs of a study that are checked, in the order STUDY.json lists them; a longer list
// is a finding, as no study plans so many.
inline constexpr std::size_t kStudyRunCheckLimit = 500;

// Verifies the run folder at folder (named "<stamp>_<run ID>", as runFolderName makes it),
// keeping the receipt that was read for it. What it looked at is added to inputs when given.
CheckedRun checkRunFolder(const std::string& folder, const Bundle& bundle,
                          CheckInputs* inputs = nullptr);
// checkRunFolder of each folder, in their order.
std::vector<CheckedRun> checkRunFolders(const std::vector<std::string>& folders,
                                        const Bundle& bundle);

// Verifies the study folder at folder (named as studyFolderName makes it): STUDY.json against
// the run folders inside, each of them against the study, and each run on its own (by
// checkRun when given). What it looked at, its runs' included, is added to inputs when given.
StudyVerification verifyStudyFolder(const std::string& folder, const Bundle& bundle,
                                    CheckInputs* inputs = nullptr,
                                    const RunFolderCheck& checkRun = {});

// True when folder holds an entry named STUDY.json, which only a study folder has.
bool isStudyFolder(const std::string& folder);

}  // namespace zevu
