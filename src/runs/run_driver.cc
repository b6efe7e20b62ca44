#include <chrono>
#include <cstdio>

#include "agent/codex_command.h"
#include "agent/small_command.h"
#include "base/paths.h"
#include "platform/files.h"
#include "runs/run_folder.h"
#include "runs/shuffle.h"
#include "startup/constants.h"
#include "startup/server.h"

namespace zevu {

namespace {

// Clears activeRun on every way out of the run driver, if it still names this run.
class activeRunGuard {
 public:
  activeRunGuard(server& s, std::string runID) : s_(s), runID_(std::move(runID)) {}
  ~activeRunGuard() {
    std::lock_guard lock(s_.mu);
    if (s_.activeRun == runID_) s_.activeRun.clear();
  }
  activeRunGuard(const activeRunGuard&) = delete;
  activeRunGuard& operator=(const activeRunGuard&) = delete;

 private:
  server& s_;
  std::string runID_;
};

}  // namespace

std::string runFolderName(std::chrono::system_clock::time_point start, const std::string& runID) {
  using namespace std::chrono;
  auto secs = floor<seconds>(start);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd(days);
  hh_mm_ss hms(secs - days);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return std::string(stamp) + "_" + runID;
}

Status writeJSONFile(const std::string& path, const receipt& value) {
  // Written beside and renamed over, so that RECEIPT.json is never seen half-written.
  return replaceFileAtomically(path, receiptFileText(value));
}

void server::failRun(const std::string& runID, const std::string& message) {
  std::lock_guard lock(mu);
  auto it = runs.find(runID);
  if (it == runs.end()) return;
  it->second->Status = runStatus::kFailed;
  it->second->Error = message;
  it->second->CurrentArm.reset();
}

void server::executeRun(const ContextPtr& runCtx, const std::string& runID,
                        const std::vector<std::string>& arms) {
  activeRunGuard guard(*this, runID);
  // Nothing that goes wrong inside one run may end the service: the run fails, the guard frees
  // the active-run slot, and the next run can start.
  try {
    driveRun(runCtx, runID, arms);
  } catch (...) {
    failRun(runID, "run failed on an internal error");
  }
}

void server::driveRun(const ContextPtr& runCtx, const std::string& runID,
                      const std::vector<std::string>& arms) {
  const auto start = std::chrono::system_clock::now();

  auto order = shuffled(arms);
  if (!order) {
    failRun(runID, "could not randomize arm order");
    return;
  }

  // The version is asked under its own deadline: cancelling the run must not blank it.
  std::string versionOutput;
  {
    auto versionCtx = Context::withTimeout(Context::background(), std::chrono::seconds(20));
    versionOutput = runSmall(versionCtx, codexPath, kCodexVersionArgs).output;
    versionCtx->cancel();
  }

  // Joining would quietly replace what cannot name a file, so the base is judged as given.
  const std::string runFolder = joinPath(outputBase, runFolderName(start, runID));
  if (!isPathText(outputBase) || !createDirectories(runFolder)) {
    failRun(runID, "could not create the local run folder");
    return;
  }

  auto r = std::make_shared<receipt>();
  r->RunnerVersion = std::string(runnerVersion);
  r->RunID = runID;
  r->StartedAt = receiptTime(start);
  r->Codex.Version = firstNonEmptyLine(versionOutput);
  r->Protocol = protocolInfo();
  r->Execution.RequestedArms = arms;
  r->Execution.RandomizedOrder = order->order;
  r->Execution.RandomNonce = order->nonce;

  std::shared_ptr<runState> state;
  {
    std::lock_guard lock(mu);
    auto it = runs.find(runID);
    if (it == runs.end()) return;  // only a registered run is ever driven
    state = it->second;
    // Also over "cancelling": a cancel that came while queued still takes effect below.
    state->Status = runStatus::kRunning;
    state->OutputFolder = runFolder;
  }

  for (const auto& key : order->order) {
    if (runCtx->done()) break;
    {
      std::lock_guard lock(mu);
      state->CurrentArm = key;
    }
    r->Arms.push_back(runArm(runCtx, runFolder, key));
    {
      std::lock_guard lock(mu);
      state->CompletedArms.push_back(key);
    }
  }

  r->CompletedAt = receiptTime(std::chrono::system_clock::now());
  r->Status = runCtx->done() ? runStatus::kCancelled : runStatus::kComplete;

  if (!writeJSONFile(joinPath(runFolder, "RECEIPT.json"), *r)) {
    std::lock_guard lock(mu);
    state->Error = "run completed but the durable receipt could not be written";
  }

  std::lock_guard lock(mu);
  state->CurrentArm.reset();
  state->Status = r->Status;
  state->Receipt = std::move(r);
}

}  // namespace zevu
