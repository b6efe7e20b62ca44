// The run driver: one accepted run from "queued" to its final status, arm after arm in a
// random order, ending with RECEIPT.json in the run's folder and the receipt published in the
// registry. Also the pieces of it that stand alone: the run folder's name and the receipt file.
//
// executeRun runs on the run's own task; it reads the set-up as const and changes the run only
// through the registry, so handlers may read and cancel the run meanwhile. The free functions
// are safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/confined_directory.h"
#include "runs/records.h"
#include "runs/run_registry.h"
#include "runs/run_setup.h"

namespace zevu {

// Drives the registered run runID over arms (already validated) until it ends, is cancelled
// through runCtx or fails, then frees the active-run slot if it still names this run. Never
// throws: a failure inside the run marks it failed with "run failed on an internal error".
void executeRun(const RunSetup& setup, RunRegistry& registry, const ContextPtr& runCtx,
                const std::string& runID, const std::vector<std::string>& arms);

// True when the run ended with its receipt and wrote it to RECEIPT.json in its folder; false
// while it runs, when it failed, and when the write failed.
bool hasDurableReceipt(const runState& state);

// "YYYYMMDDTHHMMSSZ_<runID>": the start instant in UTC, the fraction of a second dropped.
std::string runFolderName(std::chrono::system_clock::time_point start, const std::string& runID);

// Why a run failed whose receipt would be larger than kReceiptFileLimit, the most any reader
// takes: it ends without a receipt rather than with one no check can read.
inline constexpr char kReceiptTooLarge[] = "receipt too large";

// Writes value to RECEIPT.json in the held run folder as indented JSON with one final line
// feed, owner-only, atomically, replacing whatever an agent left at that name; fails with
// kReceiptTooLarge, writing nothing, when the text is over kReceiptFileLimit.
[[nodiscard]] Status writeReceiptFile(const ConfinedDirectory& runFolder, const receipt& value);

}  // namespace zevu
