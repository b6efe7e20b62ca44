#include "runs/run_driver.h"

#include <chrono>

#include "agent/codex_command.h"
#include "agent/small_command.h"
#include "base/paths.h"
#include "platform/files.h"
#include "platform/termination.h"
#include "protocol/constants.h"
#include "runs/arm.h"
#include "runs/shuffle.h"

namespace zevu {

namespace {

// The run's error when its receipt could not be written; the run keeps its final status.
constexpr std::string_view kReceiptNotWritten =
    "run completed but the durable receipt could not be written";

// Frees the active-run slot on every way out of the run driver, if it still names this run.
class ActiveRunRelease {
 public:
  ActiveRunRelease(RunRegistry& registry, std::string runID)
      : registry_(registry), runID_(std::move(runID)) {}
  ~ActiveRunRelease() { registry_.release(runID_); }
  ActiveRunRelease(const ActiveRunRelease&) = delete;
  ActiveRunRelease& operator=(const ActiveRunRelease&) = delete;

 private:
  RunRegistry& registry_;
  std::string runID_;
};

// The body of executeRun, which may throw.
void driveRun(const RunSetup& setup, RunRegistry& registry, const ContextPtr& runCtx,
              const std::string& runID, const std::vector<std::string>& arms);

}  // namespace

std::string runFolderName(std::chrono::system_clock::time_point start, const std::string& runID) {
  return folderStamp(start) + "_" + runID;
}

bool hasDurableReceipt(const runState& state) {
  return state.Receipt && state.Error != kReceiptNotWritten;
}

Status writeReceiptFile(const ConfinedDirectory& runFolder, const receipt& value) {
  const std::string text = receiptFileText(value);
  // One that no reader would take is no evidence, and is never published.
  if (text.size() > kReceiptFileLimit) return fail(kReceiptTooLarge);
  // Written beside and renamed over, so that RECEIPT.json is never seen half-written; through
  // the held folder, so that a link an agent left on the way leads nowhere.
  return runFolder.replaceFile("RECEIPT.json", text);
}

void executeRun(const RunSetup& setup, RunRegistry& registry, const ContextPtr& runCtx,
                const std::string& runID, const std::vector<std::string>& arms) {
  ActiveRunRelease release(registry, runID);
  // Nothing that goes wrong inside one run may end the service: the run fails, the guard frees
  // the active-run slot, and the next run can start.
  try {
    driveRun(setup, registry, runCtx, runID, arms);
  } catch (...) {
    registry.failRun(runID, "run failed on an internal error");
  }
}

namespace {

void driveRun(const RunSetup& setup, RunRegistry& registry, const ContextPtr& runCtx,
              const std::string& runID, const std::vector<std::string>& arms) {
  const auto start = std::chrono::system_clock::now();

  auto order = shuffled(arms);
  if (!order) {
    registry.failRun(runID, "could not randomize arm order");
    return;
  }

  // The version is asked under its own deadline: cancelling the run must not blank it.
  std::string versionOutput;
  {
    auto versionCtx = Context::withTimeout(Context::background(), kSmallCommandTimeout);
    versionOutput = runSmall(versionCtx, setup.codexPath, kCodexVersionArgs).output;
    versionCtx->cancel();
  }

  // Joining would quietly replace what cannot name a file, so the base is judged as given. The
  // folder is made new, never taken over: its run is its only writer.
  const std::string runFolder = joinPath(setup.outputBase, runFolderName(start, runID));
  if (!isPathText(setup.outputBase) || !createNewDirectory(runFolder)) {
    registry.failRun(runID, "could not create the local run folder");
    return;
  }
  // Held from before the first agent starts: every arm folder and the receipt are made from it.
  auto runDir = ConfinedDirectory::open(runFolder);
  if (!runDir) {
    registry.failRun(runID, "could not create the local run folder");
    return;
  }

  auto r = std::make_shared<receipt>();
  r->RunnerVersion = std::string(runnerVersion);
  r->RunID = runID;
  r->StartedAt = receiptTime(start);
  r->Codex.Version = firstNonEmptyLine(versionOutput);
  r->Protocol = setup.bundle.fingerprint();
  r->StudyDesignSHA256 = setup.studyDesignSHA256;
  r->Execution.RequestedArms = arms;
  r->Execution.RandomizedOrder = order->order;
  r->Execution.RandomNonce = order->nonce;

  // Also over "cancelling": a cancel that came while queued still takes effect below.
  bool registered = registry.update(runID, [&](runState& state) {
    state.Status = runStatus::kRunning;
    state.OutputFolder = runFolder;
  });
  if (!registered) return;  // only a registered run is ever driven

  for (const auto& key : order->order) {
    if (runCtx->done()) break;
    (void)registry.update(runID, [&](runState& state) { state.CurrentArm = key; });
    r->Arms.push_back(runArm(setup, runCtx, *runDir, key));
    (void)registry.update(runID, [&](runState& state) { state.CompletedArms.push_back(key); });
  }

  // A stop is ending the service and has ended the agent: what the arms hold now is not a
  // result, and the process is about to end.
  if (terminationStarted()) return;

  r->CompletedAt = receiptTime(std::chrono::system_clock::now());
  r->Status = runCtx->done() ? runStatus::kCancelled : runStatus::kComplete;

  const Status written = writeReceiptFile(*runDir, *r);
  if (!written && written.error().message == kReceiptTooLarge) {
    return registry.failRun(runID, kReceiptTooLarge);
  }
  (void)registry.update(runID, [&](runState& state) {
    if (!written) state.Error = kReceiptNotWritten;
    state.CurrentArm.reset();
    state.Status = r->Status;
    state.Receipt = std::move(r);
  });
}

}  // namespace

}  // namespace zevu
