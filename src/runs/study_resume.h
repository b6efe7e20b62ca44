// Taking up a study whose service stopped while it ran: a closed terminal, a stop signal, a
// crash or a restart leaves STUDY.json saying "running", the runs it lists with their receipts,
// and at most one run folder per stop that it does not list yet. What the folder holds decides
// whether the study may go on, and how its record then reads:
//   - a study that has ended, or was planned under another protocol than the bundle's, is not
//     taken up, nor one whose STUDY.json or listed runs do not verify;
//   - an unlisted run folder without a receipt is the run that was cut off: it stays as it was
//     and is recorded under interrupted_runs;
//   - an unlisted run folder with a receipt that verifies and fits the plan ran to its end just
//     before the stop, before the study could list it: it is listed now, as the driver would
//     have; one that does not verify or fit keeps the study from going on;
//   - the time of the resumption is added under resumed_at, and the record is of the second
//     schema from then on.
//
// A plain function of the file system and a const bundle: safe from any thread. The caller
// holds the service's slot (or is about to take it) so that nothing else writes the folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/bundle.h"
#include "runs/study_record.h"

namespace zevu {

// The status the API and the page give a study whose STUDY.json says "running" but which no
// study of this service is running.
inline constexpr std::string_view kStudyInterrupted = "interrupted";

// The refusals of resumeRecord, each a conflict.
inline constexpr const char* kStudyEnded = "study has ended";
inline constexpr const char* kStudyOtherProtocol = "study was planned with another protocol";
inline constexpr const char* kStudyRecordDoesNotCheckOut = "study record does not check out";

// The refusals of extendRecord: conflicts, but for the cap asked for, an invalid request.
inline constexpr const char* kStudyHasNoDesign = "study has no design to extend";
inline constexpr const char* kStudyNotEnded = "study has not ended: resume it instead";
inline constexpr const char* kStudyNotExtensible = "study is decided or failed";
inline constexpr const char* kExtensionOutOfRange =
    "max_runs must be above the runs allowed so far and at most 50";

// The record the study in folder goes on from, resumed at now, or one of the refusals above.
[[nodiscard]] Result<StudyRecord> resumeRecord(const std::string& folder, const Bundle& bundle,
                                               std::chrono::system_clock::time_point now);

// The record a study with a design that is not decided (it ended open at its cap, or was
// cancelled) goes on from with its cap raised to maxRuns: the raise recorded after the runs done,
// the status "running". Its folder must verify whole, as for a resumption; the design itself is
// not changed.
[[nodiscard]] Result<StudyRecord> extendRecord(const std::string& folder, const Bundle& bundle,
                                               std::int64_t maxRuns);

// The receipts of the runs record lists, in its order, read from their folders in folder
// through the run check: the evidence a design's decisions are replayed from. A run whose
// receipt cannot be read adds nothing (no record that a check would pass has one).
std::vector<receipt> listedReceipts(const std::string& folder, const StudyRecord& record,
                                    const Bundle& bundle);

}  // namespace zevu
