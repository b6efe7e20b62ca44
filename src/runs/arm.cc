#include "runs/arm.h"

#include <chrono>

#include "agent/agent_launch.h"
#include "agent/codex_command.h"
#include "base/paths.h"
#include "platform/confined_directory.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/process.h"
#include "runs/output_patterns.h"
#include "runs/scoring.h"

namespace zevu {

namespace {
constexpr std::string_view kPromptSuffix =
    "\n\nThe supplied task packet is TASK_PACKET.md in the current assigned directory.";
}  // namespace

Status materializeTree(const ResourcesView& tree, const std::string& root,
                       const std::string& dest) {
  return tree.walk(root, [&](const std::string& rel, bool isDirectory) -> Status {
    std::string target = rel == "." ? dest : joinPath(dest, rel);
    if (isDirectory) return createDirectories(target);
    auto bytes = tree.readFile(root + "/" + rel);
    if (!bytes) return tl::unexpected(bytes.error());
    return writeWholeFile(target, *bytes);
  });
}

std::int64_t exitCode(const ChildOutcome& outcome) {
  if (outcome.error && outcome.exitStatus && *outcome.exitStatus != 0) {
    return static_cast<std::int64_t>(*outcome.exitStatus);
  }
  return -1;
}

std::string scrubLocalPaths(std::string text, const std::vector<std::string>& paths) {
  static constexpr std::string_view kMark = "<LOCAL_RUN_DIR>";
  for (const auto& path : paths) {
    if (path.empty()) continue;
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(path, from)) != std::string::npos;
         from = at + path.size()) {
      out.append(text, from, at - from);
      out += kMark;
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  return text;
}

void recordCombinedLog(armReceipt& record, const Status& written, std::string_view output) {
  if (written) {
    record.CombinedLogSHA256 = sha256Hex(output);
    return;
  }
  // A digest of bytes that are not on disk would make every later check of the arm directory
  // report a mismatch, a verdict the agent could choose by blocking the write.
  static constexpr std::string_view kNotWritten = "could not write the agent's log";
  record.CombinedLogSHA256.clear();
  if (record.Error) {
    *record.Error += "; ";
    *record.Error += kNotWritten;
  } else {
    record.Error = std::string(kNotWritten);
  }
  // Only an arm without an error may be "completed".
  if (record.Status == armStatus::kCompleted) record.Status = armStatus::kRunnerError;
}

armReceipt runArm(const RunSetup& setup, const ContextPtr& runCtx, const std::string& runFolder,
                  const std::string& key) {
  const Bundle& bundle = setup.bundle;
  const condition& cond = bundle.conditions.Conditions.at(key);
  const std::string armDir = joinPath(runFolder, "arm-" + key);

  armReceipt record;
  record.Arm = key;
  record.Label = cond.Label;

  if (!createDirectories(armDir)) {
    record.Error = "could not create arm directory";
    return record;
  }
  if (!writeWholeFile(joinPath(armDir, "TASK_PACKET.md"), bundle.taskPacket)) {
    record.Error = "could not materialize task packet";
    return record;
  }
  if (key == "D") {
    std::string skillDir =
        joinPath(armDir, joinPath(".agents", joinPath("skills", "apply-zevu-deep")));
    if (!materializeTree(bundle.resources, "upstream/apply-zevu-deep", skillDir)) {
      record.Error = "could not materialize frozen ZEVU Skill";
      return record;
    }
  }

  // Held from here on: everything read or written in the arm directory after the agent has
  // been in it goes through this handle, never through a link the agent left.
  auto confined = ConfinedDirectory::open(armDir);
  if (!confined) {
    record.Error = "could not create arm directory";
    return record;
  }

  const std::string finalMessagePath = joinPath(armDir, kFinalMessageFile);
  std::string prompt = cond.Prompt;
  prompt += kPromptSuffix;
  auto child = agentChild(setup.codexPath, taskRunArgs(armDir, finalMessagePath, prompt));

  auto started = std::chrono::steady_clock::now();
  ChildOutcome outcome;
  if (child) {
    child->outputLimit = kAgentOutputLimit;
    outcome = runChild(*child, runCtx);
  } else {
    // Refused before launch: recorded as a launch failure, with nothing started.
    outcome.error = child.error().message;
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  // Nothing the agent started may go on changing the arm directory while it is read below.
  endAdoptedProcesses();
  record.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();

  record.ReportedTokens = parseTokens(outcome.output);
  record.ObservedModel = parseModel(outcome.output);

  if (!outcome.error && !outcome.outputLimitExceeded) {
    record.ExitCode = 0;
    record.Status = armStatus::kCompleted;
  } else {
    record.ExitCode = exitCode(outcome);
    if (runCtx->done()) {
      record.Status = armStatus::kCancelled;
      record.Error = "cancelled by visitor";
    } else if (outcome.outputLimitExceeded) {
      record.Status = armStatus::kRunnerError;
      record.Error = "agent output exceeded " + std::to_string(kAgentOutputLimit >> 20) + " MiB";
    } else {
      record.Status = armStatus::kRunnerError;
      record.Error = scrubLocalPaths(*outcome.error, {armDir, runFolder});
      // Said in the arm's record, where the study driver and a reader of the receipt see why
      // it failed and that the next arms would fail the same way.
      if (reportsUsageLimit(outcome.output)) {
        *record.Error += "; ";
        *record.Error += kUsageLimitReached;
      }
    }
  }

  // The log is evidence, not an input: a failed write must not cost the arm its score.
  recordCombinedLog(record, confined->writeNewFile(kCombinedLogFile, outcome.output),
                    outcome.output);

  if (auto finalMessage = confined->readFile(kFinalMessageFile, kFinalMessageLimit)) {
    record.FinalMessageSHA256 = sha256Hex(*finalMessage);
  }
  record.Score = scoreArm(bundle.expected, *confined);
  return record;
}

}  // namespace zevu
