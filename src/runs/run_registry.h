// The runs and studies this service has accepted since it started, and which of them is active.
// One slot is held at a time: by a single run, or by a study for the whole of its runs, so that
// nothing else starts between them. The registry owns the lock over all of it: the handlers and
// the drivers change a run or a study only through these operations, and read them as copies.
//
// Thread-safe: every operation takes the registry's lock and none holds it while a child
// process runs, a file is touched or JSON is encoded. A cancel marks the state under the lock
// and cancels the context only after releasing it, so that no context's callback (which may
// signal a child's process group) ever runs under the lock. A run's receipt, once published, is
// shared read-only by every copy.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/background.h"
#include "base/context.h"
#include "base/result.h"
#include "runs/records.h"
#include "runs/study_record.h"

namespace zevu {

class RunRegistry {
 public:
  // A run as admitted: its ID and the context that its cancel ends.
  struct Admission {
    std::string runID;
    ContextPtr ctx;
  };
  // The body of a run or study, called on a task of its own with its context and ID.
  using RunBody = std::function<void(const ContextPtr& runCtx, const std::string& runID)>;

  // How a run's task is started; tests put a failing one here. Set before the first start.
  std::function<Status(std::function<void()>)> startTask = startBackground;

  // Registers a new queued run under a fresh random ID as the active run, with a cancellable
  // context that does not derive from any request. Fails with a conflict "another run is
  // already active" while a run is active or a study holds the slot, or "could not create run
  // ID". Given the ID of the study that holds the slot, admits one of its runs, whose context
  // derives from the study's.
  [[nodiscard]] Result<Admission> admit(const std::string& studyID = {});
  // Admits a run and starts body on its own task. When the task cannot start, the run is
  // failed with "could not start run", the active-run slot is freed and that error returned.
  [[nodiscard]] Result<std::string> start(const RunBody& body);

  // A copy of the run's state without its context, or nothing when there is no such run.
  std::optional<runState> find(const std::string& runID) const;
  // Copies of every run's state, without their contexts, in run ID order.
  std::vector<runState> all() const;
  // The active run's ID, or empty.
  std::string activeRun() const;
  // The published receipt of the run, or null while it has none or when there is no such run.
  std::shared_ptr<const receipt> receiptOf(const std::string& runID) const;

  // Cancels a queued or running run: marks its status "cancelling", then its context done
  // (which signals its child); never waits. False when there is no such run.
  bool cancel(const std::string& runID);

  // Applies change to the run's state under the lock; false when there is no such run. change
  // must be quick and must not call back into the registry.
  bool update(const std::string& runID, const std::function<void(runState&)>& change);
  // Marks the run failed with message, if it is registered.
  void failRun(const std::string& runID, const std::string& message);
  // Frees the active-run slot if it still names runID.
  void release(const std::string& runID);

  // Registers a new queued study of repeats runs under a fresh random ID as the holder of the
  // slot; refused exactly when admit() would refuse a run.
  [[nodiscard]] Result<Admission> admitStudy(std::int64_t repeats);
  // Admits a study and starts body on its own task, as start() does for a run.
  [[nodiscard]] Result<std::string> startStudy(std::int64_t repeats, const RunBody& body);

  // The slot taken for a study about to be resumed, before anything of its folder is read, so
  // that two resumptions never both start from what each read before the other began. It is
  // held until resumeStudy() starts the study with it, and freed when dropped unused. Move-only;
  // used by one thread at a time.
  class StudySlot {
   public:
    StudySlot(StudySlot&& other) noexcept
        : registry_(std::exchange(other.registry_, nullptr)), studyID_(std::move(other.studyID_)) {}
    StudySlot& operator=(StudySlot&&) = delete;
    ~StudySlot();

   private:
    friend class RunRegistry;
    StudySlot(RunRegistry* registry, std::string studyID)
        : registry_(registry), studyID_(std::move(studyID)) {}
    RunRegistry* registry_;
    std::string studyID_;
  };
  // Takes the slot for the study studyID, to be resumed; refused as admitStudy() is.
  [[nodiscard]] Result<StudySlot> takeSlotFor(const std::string& studyID);
  // Registers the study of resumed (its ID, repeats, completed runs and their IDs) again, as
  // the holder of slot (taken for that ID), and starts body on its own task as startStudy()
  // does. It replaces what this service held of an earlier start of that study.
  [[nodiscard]] Result<std::string> resumeStudy(StudySlot slot, const StudyState& resumed,
                                                const RunBody& body);
  // True while the slot is held, by a run or a study.
  bool slotTaken() const;
  // True while this service is running the study (queued, running or being cancelled) or holds
  // the slot to resume it.
  bool studyGoing(const std::string& studyID) const;
  // A copy of the study's state without its context, or nothing when there is no such study.
  std::optional<StudyState> findStudy(const std::string& studyID) const;
  // Cancels a queued or running study: its context and its current run, as cancel() does;
  // false when there is no such study.
  bool cancelStudy(const std::string& studyID);
  // As update(), for a study.
  bool updateStudy(const std::string& studyID, const std::function<void(StudyState&)>& change);
  // Frees the slot if the study still holds it.
  void releaseStudy(const std::string& studyID);

 private:
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<runState>> runs;
  std::string activeRun_;
  std::string activeStudy_;
  std::map<std::string, std::shared_ptr<StudyState>> studies;

  // Under the lock: marks a queued or running run "cancelling" and returns its context, which
  // the caller cancels once the lock is released; null for a run that is no longer going.
  ContextPtr markCancelling(runState& state);
  // admitStudy() of a state given with its ID, or of a fresh ID when it has none; with
  // heldFor, for the study whose StudySlot already holds the slot.
  Result<Admission> admitStudyState(StudyState state, const std::string& heldFor = {});
  // Starts body for an admitted study, as startStudy() describes.
  Result<std::string> startAdmittedStudy(const Admission& admitted, const RunBody& body);
};

}  // namespace zevu
