#include "runs/run_registry.h"

#include "platform/random.h"

namespace zevu {

namespace {

// A copy for a reader: the context stays with the registry.
runState copyOut(const runState& state) {
  runState copy = state;
  copy.cancel.reset();
  return copy;
}

}  // namespace

Result<RunRegistry::Admission> RunRegistry::admit() {
  std::lock_guard lock(mu);
  if (!activeRun_.empty()) return fail("another run is already active", ErrorKind::conflict);
  auto id = randomHex(12);
  if (!id) return fail("could not create run ID");
  // The run outlives the request that started it: its context derives from none.
  auto state = std::make_shared<runState>();
  state->ID = *id;
  state->Status = runStatus::kQueued;
  state->cancel = Context::withCancel(Context::background());
  runs[*id] = state;
  activeRun_ = *id;
  return Admission{*id, state->cancel};
}

Result<std::string> RunRegistry::start(const RunBody& body) {
  auto admitted = admit();
  if (!admitted) return tl::unexpected(admitted.error());
  Status started = startTask([body, run = *admitted] { body(run.ctx, run.runID); });
  if (!started) {
    // The run never began: it must not hold the place of the active run.
    failRun(admitted->runID, "could not start run");
    release(admitted->runID);
    return fail("could not start run");
  }
  return admitted->runID;
}

std::optional<runState> RunRegistry::find(const std::string& runID) const {
  std::lock_guard lock(mu);
  auto it = runs.find(runID);
  if (it == runs.end()) return std::nullopt;
  return copyOut(*it->second);
}

std::vector<runState> RunRegistry::all() const {
  std::lock_guard lock(mu);
  std::vector<runState> out;
  out.reserve(runs.size());
  for (const auto& [id, state] : runs) out.push_back(copyOut(*state));
  return out;
}

std::string RunRegistry::activeRun() const {
  std::lock_guard lock(mu);
  return activeRun_;
}

std::shared_ptr<const receipt> RunRegistry::receiptOf(const std::string& runID) const {
  std::lock_guard lock(mu);
  auto it = runs.find(runID);
  return it == runs.end() ? nullptr : it->second->Receipt;
}

bool RunRegistry::cancel(const std::string& runID) {
  std::lock_guard lock(mu);
  auto it = runs.find(runID);
  if (it == runs.end()) return false;
  runState& state = *it->second;
  if (state.cancel && (state.Status == runStatus::kQueued || state.Status == runStatus::kRunning)) {
    // Only marks the context and signals the child; it never waits.
    state.cancel->cancel();
    state.Status = runStatus::kCancelling;
  }
  return true;
}

bool RunRegistry::update(const std::string& runID, const std::function<void(runState&)>& change) {
  std::lock_guard lock(mu);
  auto it = runs.find(runID);
  if (it == runs.end()) return false;
  change(*it->second);
  return true;
}

void RunRegistry::failRun(const std::string& runID, const std::string& message) {
  (void)update(runID, [&](runState& state) {
    state.Status = runStatus::kFailed;
    state.Error = message;
    state.CurrentArm.reset();
  });
}

void RunRegistry::release(const std::string& runID) {
  std::lock_guard lock(mu);
  if (activeRun_ == runID) activeRun_.clear();
}

}  // namespace zevu
