#include "runs/arm.h"

#include <chrono>
#include <map>

#include "agent/agent_launch.h"
#include "agent/codex_command.h"
#include "base/paths.h"
#include "platform/confined_directory.h"
#include "platform/digest.h"
#include "platform/file_identity.h"
#include "platform/process.h"
#include "runs/output_patterns.h"
#include "runs/run_folder_snapshot.h"
#include "runs/scoring.h"

namespace zevu {

namespace {
constexpr std::string_view kPromptSuffix =
    "\n\nThe supplied task packet is TASK_PACKET.md in the current assigned directory.";
}  // namespace

Status materializeTree(const ResourcesView& tree, const std::string& root,
                       const ConfinedDirectory& dest) {
  // The directories made so far, by their path below dest; a walk reaches each before what is
  // in it.
  std::map<std::string, ConfinedDirectory, std::less<>> made;
  return tree.walk(root, [&](const std::string& rel, bool isDirectory) -> Status {
    if (rel == ".") return {};
    const auto slash = rel.rfind('/');
    const std::string parentRel = slash == std::string::npos ? "" : rel.substr(0, slash);
    const std::string name = rel.substr(slash == std::string::npos ? 0 : slash + 1);
    const ConfinedDirectory* parent = &dest;
    if (!parentRel.empty()) {
      auto found = made.find(parentRel);
      if (found == made.end()) return fail("copy " + rel + ": no folder for it");
      parent = &found->second;
    }
    if (isDirectory) {
      auto dir = parent->createDirectory(name);
      if (!dir) return tl::unexpected(dir.error());
      made.emplace(rel, std::move(*dir));
      return {};
    }
    auto bytes = tree.readFile(root + "/" + rel);
    if (!bytes) return tl::unexpected(bytes.error());
    return parent->writeNewFile(name, *bytes);
  });
}

std::optional<std::string_view> tamperingOf(const armReceipt& arm) {
  if (arm.Status != armStatus::kRunnerError || !arm.Error) return std::nullopt;
  const std::string& error = *arm.Error;
  if (error == kArmMovedError) return kArmMovedError;
  if (error.starts_with(kOutsideChangedError) &&
      (error.size() == kOutsideChangedError.size() ||
       std::string_view(error).substr(kOutsideChangedError.size()).starts_with("; "))) {
    return kOutsideChangedError;
  }
  return std::nullopt;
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

namespace {

// Makes the arm's folder name in runFolder anew and fills it: whatever stands at the name (what
// an earlier agent left, perhaps a link) is removed as itself, and each entry is created from a
// held directory, so that nothing is written through a link. On failure, record says why.
std::optional<ConfinedDirectory> prepareArm(const Bundle& bundle,
                                            const ConfinedDirectory& runFolder,
                                            const std::string& name, const std::string& key,
                                            armReceipt& record) {
  std::optional<ConfinedDirectory> dir;
  if (runFolder.removeEntry(name)) {
    if (auto made = runFolder.createDirectory(name)) dir = std::move(*made);
  }
  if (!dir) {
    record.Error = "could not create arm directory";
    return std::nullopt;
  }
  if (!dir->writeNewFile("TASK_PACKET.md", bundle.taskPacket)) {
    record.Error = "could not materialize task packet";
    return std::nullopt;
  }
  if (key == "D") {
    auto agents = dir->createDirectory(".agents");
    auto skills = agents ? agents->createDirectory("skills")
                         : Result<ConfinedDirectory>(tl::unexpected(agents.error()));
    auto skill = skills ? skills->createDirectory("apply-zevu-deep")
                        : Result<ConfinedDirectory>(tl::unexpected(skills.error()));
    if (!skill || !materializeTree(bundle.resources, "upstream/apply-zevu-deep", *skill)) {
      record.Error = "could not materialize frozen ZEVU Skill";
      return std::nullopt;
    }
  }
  return dir;
}

// Whether the agent, now ended with everything it started, tampered with the run: its folder
// no longer the one held at its name (kArmMovedError), or the run folder outside it not as
// before it started (kOutsideChangedError).
std::optional<std::string_view> findTampering(const ConfinedDirectory& runFolder,
                                              const ConfinedDirectory& armFolder,
                                              const std::string& name,
                                              const RunFolderSnapshot& before) {
  auto held = armFolder.identity();
  auto standing = identifyEntry(armFolder.path());
  if (!held || !standing || !*standing || !held->sameFile(**standing)) return kArmMovedError;
  auto after = snapshotOutsideArm(runFolder, name);
  if (!after || *after != before) return kOutsideChangedError;
  return std::nullopt;
}

}  // namespace

armReceipt runArm(const RunSetup& setup, const ContextPtr& runCtx,
                  const ConfinedDirectory& runFolder, const std::string& key) {
  const Bundle& bundle = setup.bundle;
  const condition& cond = bundle.conditions.Conditions.at(key);
  const std::string name = "arm-" + key;

  armReceipt record;
  record.Arm = key;
  record.Label = cond.Label;

  // Held from here on: everything read or written in the arm directory after the agent has
  // been in it goes through this handle, never through a link the agent left.
  auto confined = prepareArm(bundle, runFolder, name, key, record);
  if (!confined) return record;
  const std::string armDir = confined->path();
  auto before = snapshotOutsideArm(runFolder, name);
  if (!before) {
    record.Error = "could not look at the run folder";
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
      record.Error = scrubLocalPaths(*outcome.error, {armDir, runFolder.path()});
      // Said in the arm's record, where the study driver and a reader of the receipt see why
      // it failed and that the next arms would fail the same way.
      if (reportsUsageLimit(outcome.output)) {
        *record.Error += "; ";
        *record.Error += kUsageLimitReached;
      }
    }
  }

  // Tampering outranks every other outcome, a cancel included: the agent's condition is charged
  // the default score for this run.
  const auto tampering = findTampering(runFolder, *confined, name, *before);
  if (tampering) {
    record.Status = armStatus::kRunnerError;
    record.Error = std::string(*tampering);
  }
  // The held folder is no longer the arm's: nothing is written to it, nothing of it counts.
  if (tampering == kArmMovedError) return record;

  // The log is evidence, not an input: a failed write must not cost the arm its score.
  recordCombinedLog(record, confined->writeNewFile(kCombinedLogFile, outcome.output),
                    outcome.output);

  if (auto finalMessage = confined->readFile(kFinalMessageFile, kFinalMessageLimit)) {
    record.FinalMessageSHA256 = sha256Hex(*finalMessage);
  }
  if (!tampering) record.Score = scoreArm(bundle.expected, *confined);
  return record;
}

}  // namespace zevu
