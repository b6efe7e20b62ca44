// The study driver: one accepted study from "queued" to its final status. It creates the study
// folder and writes STUDY.json before the first run starts, then drives its runs one after the
// other as ordinary runs inside that folder (each with its own ID, order, nonce and receipt),
// rewriting STUDY.json after each. Only a cancel (or the decision of a study with a design) ends
// a study early; a run that fails fails the study, since the runs after it would fail the same
// way, and so do a run that could not write its receipt and a STUDY.json that could not be
// rewritten: a study is never "complete" without its evidence on disk.
//
// A study whose service stopped while it ran (its STUDY.json still says "running") goes on in
// its folder by resumeStudy, from a record that runs/study_resume.h made ready: the runs
// recorded, the run cut off recorded as interrupted and the time of this resumption, which is
// on disk before the next run starts. It then runs until as many runs as repeats have receipts.
//
// A run in which the agent said that its account's usage limit was reached ends the study after
// it, as a stop of the service would: STUDY.json lists the run and still says "running", so that
// the study is resumed once the limit resets, and the study's state is "failed" with
// kStudyUsageLimitStop. Its remaining runs would only have failed the same way.
//
// executeStudy and resumeStudy run on the study's own task and hold the registry's slot and the
// study's lock (runs/study_lock.h) for the whole study; handlers may read and cancel the study
// and its current run meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/file_lock.h"
#include "runs/run_registry.h"
#include "runs/run_setup.h"
#include "runs/study_record.h"

namespace zevu {

// The error of a study that stopped on the agent's usage limit.
inline constexpr const char* kStudyUsageLimitStop =
    "the agent's usage limit was reached; resume the study when it resets";

// Drives the registered study studyID of repeats runs over arms (already validated) until it
// ends, is cancelled through studyCtx or fails, then frees the slot. Never throws. With a
// design (planned for arms), the study stops when it is decided, at the latest after the
// design's max_runs (repeats is then not used), each run records the design's digest, and with
// drop_decided_conditions a run leaves out the conditions whose pairs are all decided.
void executeStudy(const RunSetup& setup, RunRegistry& registry, const ContextPtr& studyCtx,
                  const std::string& studyID, const std::vector<std::string>& arms,
                  std::int64_t repeats, const std::optional<StudyDesign>& design = std::nullopt);
// Drives the registered study of record (made ready to resume) in its folder on, as
// executeStudy does, holding lock (the study's, taken before record was read) until it ends,
// then frees the slot. Never throws.
void resumeStudy(const RunSetup& setup, RunRegistry& registry, const ContextPtr& studyCtx,
                 const std::string& folder, StudyRecord record, FileLock lock);

}  // namespace zevu
