// One arm of a run: a fresh directory with the task packet (and, for condition D, the frozen
// skill tree), one agent call in it, and the score of what the agent left behind. The directory
// is made and filled from the held run folder, following no link, whatever an earlier arm left
// at its name. An agent that moves or replaces its own folder, or changes anything in the run
// folder outside it, is charged for it: its arm is a "runner_error" with the default score. Also
// the
// small steps of an arm that stand on their own: copying the skill tree, reading the exit code
// out of a child's outcome, recording whether the agent's log was written, and hiding local run
// paths in error texts.
//
// runArm blocks for the agent's whole call; several may run at once in different run folders.
// Everything here reads the set-up as const and is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/confined_directory.h"
#include "platform/process.h"
#include "protocol/resources.h"
#include "runs/records.h"
#include "runs/run_setup.h"

namespace zevu {

// The log the arm writes in its directory, and the file it tells the agent to leave its final
// message in.
inline constexpr std::string_view kCombinedLogFile = "codex-combined.log";
inline constexpr std::string_view kFinalMessageFile = "final-message.txt";

// The most of the agent's output an arm keeps (and so the largest codex-combined.log), and the
// largest final message it reads. No honest agent comes near these; they only bound a runaway
// one.
inline constexpr std::size_t kAgentOutputLimit = 256 * 1024 * 1024;
inline constexpr std::size_t kFinalMessageLimit = 16 * 1024 * 1024;

// The errors of an arm whose agent was charged for tampering. Moved: its folder no longer
// stands at its name, so nothing of it was written, digested or scored. Outside: it changed the
// run folder outside its arm folder; its own log and final message are kept with their digests.
inline constexpr std::string_view kArmMovedError = "the agent moved or replaced its arm folder";
inline constexpr std::string_view kOutsideChangedError =
    "the agent changed the run folder outside its arm folder";

// The tampering arm's error, kArmMovedError or kOutsideChangedError, when arm was charged with
// one (the latter perhaps followed by "; could not write the agent's log"); none otherwise.
std::optional<std::string_view> tamperingOf(const armReceipt& arm);

// Prepares, runs and scores the arm of condition key in runFolder, held since the run driver
// made it. Never fails as a whole: every failure shows in the arm record's status and error.
armReceipt runArm(const RunSetup& setup, const ContextPtr& runCtx,
                  const ConfinedDirectory& runFolder, const std::string& key);

// Copies the subtree root of tree into dest, depth first with names in byte order, content only
// (directories owner-only, files owner-only), each entry created anew from the held directory
// above it; the first failure stops the copy.
[[nodiscard]] Status materializeTree(const ResourcesView& tree, const std::string& root,
                                     const ConfinedDirectory& dest);

// The child's unsuccessful exit status, or -1 when its failure carries none.
std::int64_t exitCode(const ChildOutcome& outcome);

// Records in record, whose status and error are already set, what became of the agent's log:
// the digest of output when written succeeded; otherwise no digest, the error "could not write
// the agent's log" (after "; " when the arm already has one), and a "completed" arm made a
// "runner_error" with its exit code kept.
void recordCombinedLog(armReceipt& record, const Status& written, std::string_view output);

// Replaces every occurrence of each non-empty path, in list order, by "<LOCAL_RUN_DIR>".
std::string scrubLocalPaths(std::string text, const std::vector<std::string>& paths);

}  // namespace zevu
