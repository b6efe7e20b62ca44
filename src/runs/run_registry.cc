/*
 * Keeps every run and study record in maps keyed by random hex IDs, all guarded by mu, and holds
 * one active-run slot and one active-study slot that decide what may be admitted next. An
 * admission creates a queued record with its own cancel context, and start hands it to a task; the
 * run's driver then changes the record only through update and failRun. Readers get copies with
 * the context removed. Cancelling marks the record under the lock and fires the context after the
 * lock is dropped. release and releaseStudy free a slot only if it still names the given ID, so a
 * late cleanup cannot free a newer holder's slot.
 */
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

Result<RunRegistry::Admission> RunRegistry::admit(const std::string& studyID) {
  std::lock_guard lock(mu);
  // A run inside a study is admitted only while that same study holds the study slot. With
  // activeStudy_ set to "s1", admit("s1") passes but admit("s2") is refused as a conflict.
  if (!activeRun_.empty() || activeStudy_ != studyID) {
    return fail("another run is already active", ErrorKind::conflict);
  }
  // 12 random bytes become a 24-character hex ID, the length the run folder name is checked
  // against.
  auto id = randomHex(12);
  if (!id) return fail("could not create run ID");
  // The run outlives the request that started it: its context derives from none, or from its
  // study's, so that cancelling the study ends it too.
  ContextPtr parent = Context::background();
  if (!studyID.empty()) {
    auto study = studies.find(studyID);
    if (study == studies.end()) return fail("another run is already active", ErrorKind::conflict);
    parent = study->second->cancel;
  }
  auto state = std::make_shared<runState>();
  state->ID = *id;
  state->Status = runStatus::kQueued;
  // Derived from parent, so cancelling the study's context also ends this run.
  state->cancel = Context::withCancel(parent);
  runs[*id] = state;
  activeRun_ = *id;
  return Admission{*id, state->cancel};
}

Result<std::string> RunRegistry::start(const RunBody& body) {
  auto admitted = admit();
  if (!admitted) return tl::unexpected(admitted.error());
  // The body and the admission are captured by value, so the task does not depend on the caller's
  // frame.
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
  ContextPtr ctx;
  {
    std::lock_guard lock(mu);
    auto it = runs.find(runID);
    if (it == runs.end()) return false;
    // The context is taken under the lock and cancelled only after the lock is dropped. The call
    // returns true for any known run, even one that can no longer be cancelled.
    ctx = markCancelling(*it->second);
  }
  if (ctx) ctx->cancel();
  return true;
}

// Must be called with mu held. Only queued or running records become cancelling. A second cancel,
// or a cancel of a finished run, gets nullptr and leaves the status alone.
ContextPtr RunRegistry::markCancelling(runState& state) {
  if (!state.cancel ||
      (state.Status != runStatus::kQueued && state.Status != runStatus::kRunning)) {
    return nullptr;
  }
  state.Status = runStatus::kCancelling;
  return state.cancel;
}

bool RunRegistry::update(const std::string& runID, const std::function<void(runState&)>& change) {
  std::lock_guard lock(mu);
  auto it = runs.find(runID);
  if (it == runs.end()) return false;
  // change runs while mu is held. A false return, for an unknown ID, is how driveRun tells that
  // its run was never registered.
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
  // A cleanup after the slot has passed to another run leaves that run's slot in place.
  if (activeRun_ == runID) activeRun_.clear();
}

Result<RunRegistry::Admission> RunRegistry::admitStudy(std::int64_t repeats) {
  StudyState state;
  state.Repeats = repeats;
  return admitStudyState(std::move(state));
}

Result<RunRegistry::Admission> RunRegistry::admitStudyState(StudyState state,
                                                            const std::string& heldFor) {
  std::lock_guard lock(mu);
  // heldFor is the study's own ID when it is resumed through a slot that takeSlotFor already
  // claimed for it.
  if (!activeRun_.empty() || activeStudy_ != heldFor) {
    return fail("another run is already active", ErrorKind::conflict);
  }
  // A resumed study keeps its ID; only a new one is given a fresh ID.
  if (state.ID.empty()) {
    auto id = randomHex(12);
    if (!id) return fail("could not create study ID");
    state.ID = *id;
  }
  state.Status = runStatus::kQueued;
  state.Error.reset();
  state.CurrentRun.reset();
  // Each admission gets a fresh context, so a resumed study is not born already cancelled.
  state.cancel = Context::withCancel(Context::background());
  auto shared = std::make_shared<StudyState>(std::move(state));
  studies[shared->ID] = shared;
  activeStudy_ = shared->ID;
  return Admission{shared->ID, shared->cancel};
}

Result<std::string> RunRegistry::startStudy(std::int64_t repeats, const RunBody& body) {
  auto admitted = admitStudy(repeats);
  if (!admitted) return tl::unexpected(admitted.error());
  return startAdmittedStudy(*admitted, body);
}

RunRegistry::StudySlot::~StudySlot() {
  if (registry_) registry_->releaseStudy(studyID_);
}

Result<RunRegistry::StudySlot> RunRegistry::takeSlotFor(const std::string& studyID) {
  std::lock_guard lock(mu);
  // Both slots must be free and the ID non-empty. The returned StudySlot frees the study slot when
  // destroyed, unless it has been handed on.
  if (studyID.empty() || !activeRun_.empty() || !activeStudy_.empty()) {
    return fail("another run is already active", ErrorKind::conflict);
  }
  activeStudy_ = studyID;
  return StudySlot(this, studyID);
}

Result<std::string> RunRegistry::resumeStudy(StudySlot slot, const StudyState& resumed,
                                             const RunBody& body) {
  // A slot taken from another registry, or for a different study, is refused; the slot is still
  // freed when it is destroyed.
  if (slot.registry_ != this || resumed.ID != slot.studyID_) return fail("could not start study");
  auto admitted = admitStudyState(resumed, slot.studyID_);
  if (!admitted) return tl::unexpected(admitted.error());
  // The study holds the slot now, and frees it when it ends.
  slot.registry_ = nullptr;
  return startAdmittedStudy(*admitted, body);
}

Result<std::string> RunRegistry::startAdmittedStudy(const Admission& admitted,
                                                    const RunBody& body) {
  Status started = startTask([body, study = admitted] { body(study.ctx, study.runID); });
  if (!started) {
    (void)updateStudy(admitted.runID, [](StudyState& state) {
      state.Status = runStatus::kFailed;
      state.Error = "could not start study";
    });
    releaseStudy(admitted.runID);
    return fail("could not start study");
  }
  return admitted.runID;
}

bool RunRegistry::slotTaken() const {
  std::lock_guard lock(mu);
  return !activeRun_.empty() || !activeStudy_.empty();
}

bool RunRegistry::studyGoing(const std::string& studyID) const {
  std::lock_guard lock(mu);
  // A study that holds the slot counts as going even before it has a record, as between
  // takeSlotFor and resumeStudy.
  if (!studyID.empty() && activeStudy_ == studyID) return true;
  auto it = studies.find(studyID);
  if (it == studies.end()) return false;
  const std::string& status = it->second->Status;
  return status == runStatus::kQueued || status == runStatus::kRunning ||
         status == runStatus::kCancelling;
}

std::optional<StudyState> RunRegistry::findStudy(const std::string& studyID) const {
  std::lock_guard lock(mu);
  auto it = studies.find(studyID);
  if (it == studies.end()) return std::nullopt;
  StudyState copy = *it->second;
  copy.cancel.reset();
  return copy;
}

bool RunRegistry::cancelStudy(const std::string& studyID) {
  ContextPtr runCtx, studyCtx;
  {
    std::lock_guard lock(mu);
    auto it = studies.find(studyID);
    if (it == studies.end()) return false;
    StudyState& study = *it->second;
    // A study that is already cancelling or has ended is left as it is, and the call still reports
    // success.
    if (study.Status != runStatus::kQueued && study.Status != runStatus::kRunning) return true;
    if (study.CurrentRun) {
      if (auto run = runs.find(*study.CurrentRun); run != runs.end()) {
        // The study's current run is marked cancelling too, and both contexts are fired after the
        // lock is released.
        runCtx = markCancelling(*run->second);
      }
    }
    study.Status = runStatus::kCancelling;
    studyCtx = study.cancel;
  }
  if (runCtx) runCtx->cancel();
  studyCtx->cancel();
  return true;
}

bool RunRegistry::updateStudy(const std::string& studyID,
                              const std::function<void(StudyState&)>& change) {
  std::lock_guard lock(mu);
  auto it = studies.find(studyID);
  if (it == studies.end()) return false;
  change(*it->second);
  return true;
}

void RunRegistry::releaseStudy(const std::string& studyID) {
  std::lock_guard lock(mu);
  if (activeStudy_ == studyID) activeStudy_.clear();
}

}  // namespace zevu
