/*
 * Turns each study request into calls on the registry and the study folder. A start decodes the
 * body, checks the arms, then either plans a design or checks the repeats, and only then checks
 * the agent before handing a task to the registry. A read answers from the registry's live state,
 * or else rebuilds the state from the folder's STUDY.json. Resume and extend share goOnWithStudy,
 * which takes the registry slot, then the folder lock, then reads and rewrites the record, and
 * passes slot, lock and record on to the registry's task.
 */
#include "api/study_handlers.h"

#include <chrono>
#include <optional>
#include <string>

#include "api/responses.h"
#include "api/run_handlers.h"
#include "api/run_request.h"
#include "base/paths.h"
#include "platform/confined_directory.h"
#include "runs/design_spreads.h"
#include "runs/history.h"
#include "runs/study_driver.h"
#include "runs/study_lock.h"
#include "runs/study_record.h"
#include "runs/study_resume.h"

namespace zevu {
namespace {

// The 202 body of a start, resume or extension: {"study_id": ...}.
struct StudyStarted {
  std::string StudyID;
};
void appendJson(JsonWriter& w, const StudyStarted& s) {
  w.beginObject();
  w.member("study_id", s.StudyID);
  w.endObject();
}

}  // namespace

namespace api {

void handleStartStudy(const RunSetup& setup, RunRegistry& registry, VerificationCache& cache,
                      const Request& request, Response& response) {
  auto decoded = decodeStudyRequest(request.body);
  if (!decoded) return writeError(response, decoded.error());
  // requestedArms writes its own refusal into response, so an empty result needs only a bare
  // return.
  auto arms = requestedArms(setup, decoded->Run, response);
  if (!arms) return;
  std::optional<StudyDesign> design;
  std::int64_t runs = 0;
  // The run count is the design's cap, not what it will use: max_runs 10 gives runs 10 even when
  // the study decides at run 6.
  if (decoded->Design) {
    auto planned = planDesign(*arms, *decoded->Design, historySpreads(setup, cache));
    if (!planned) return writeError(response, planned.error());
    design = std::move(*planned);
    runs = design->MaxRuns;
  } else {
    const auto repeats = decoded->Repeats;
    // Keeps the refusal's fixed text in step with the constants.
    static_assert(kMinStudyRepeats == 1 && kMaxStudyRepeats == 50, "the refusal names the range");
    // A missing repeats gets the same refusal as one out of range: 0 and 51 are refused, 1 and 50
    // pass.
    if (!repeats || *repeats < kMinStudyRepeats || *repeats > kMaxStudyRepeats) {
      return writeError(response, "repeats must be between 1 and 50", 400);
    }
    runs = *repeats;
  }
  // The agent is checked only after every refusal the body alone can earn.
  if (!agentReady(setup, request, response)) return;

  // The arm keys and the design are moved into the task, so it owns them once this handler
  // returns.
  auto studyID = registry.startStudy(
      runs, [&setup, &registry, keys = std::move(*arms), runs, design = std::move(design)](
                const ContextPtr& studyCtx, const std::string& id) {
        executeStudy(setup, registry, studyCtx, id, keys, runs, design);
      });
  if (!studyID) return writeError(response, studyID.error());
  writeJSON(response, 202, StudyStarted{*studyID});
}

void handleGetStudy(const RunSetup& setup, const RunRegistry& registry, const Request& request,
                    Response& response) {
  const std::string studyID(request.pathValue("id"));
  // The registry comes first; the folder is read only for an ID it does not hold.
  if (auto state = registry.findStudy(studyID)) return writeJSON(response, 200, *state);
  // A study of an earlier start: as its folder records it.
  auto folder = findStudyFolder(setup, studyID);
  if (!folder) return writeError(response, "404 page not found", 404);
  std::optional<StudyRecord> record;
  if (auto dir = ConfinedDirectory::open(*folder)) {
    if (auto bytes = dir->readFile("STUDY.json", kStudyFileLimit)) {
      if (auto parsed = parseStudyFile(*bytes)) record = std::move(*parsed);
    }
  }
  // Any failure to open the folder, read the file within kStudyFileLimit, or parse it gives the
  // same 409 as a record naming another study.
  if (!record || record->StudyID != studyID) {
    return writeError(response, kStudyRecordDoesNotCheckOut, 409);
  }
  StudyState state;
  state.ID = studyID;
  StudyReading reading = readStudyStatus(*folder, record->Status);
  state.Status = reading.status;
  state.InAnotherService = reading.inAnotherService;
  state.Repeats = record->Repeats;
  // CompletedRuns counts every listed folder, while RunIDs keeps only names runIDOfFolderName
  // accepts, so the two can differ.
  state.CompletedRuns = static_cast<std::int64_t>(record->Runs.size());
  for (const auto& name : record->Runs) {
    if (auto id = runIDOfFolderName(name)) state.RunIDs.push_back(*id);
  }
  state.OutputFolder = *folder;
  // Only design studies have pairs, replayed from the receipts the folder lists.
  if (record->Design) {
    state.Pairs = designFigures(
        *record->Design,
        replayDesign(*record->Design, listedReceipts(*folder, *record, setup.bundle)));
  }
  writeJSON(response, 200, state);
}

void handleCancelStudy(RunRegistry& registry, const Request& request, Response& response) {
  // An ID the registry cannot cancel answers 404; nothing on disk is looked at.
  if (!registry.cancelStudy(std::string(request.pathValue("id")))) {
    return writeError(response, "404 page not found", 404);
  }
  answerCancelling(response);
}

namespace {

// Goes on with the study studyID, resumed, or with its cap raised to raiseTo: takes the slot,
// then the study's lock, before anything of the study is read, so that no other resumption or
// extension, in this service or another, can start from the record read here. Each is given up
// on every way out until the study starts with it.
void goOnWithStudy(const RunSetup& setup, RunRegistry& registry, const std::string& studyID,
                   std::optional<std::int64_t> raiseTo, Response& response) {
  auto slot = registry.takeSlotFor(studyID);
  if (!slot) return writeError(response, slot.error());
  auto folder = findStudyFolder(setup, studyID);
  if (!folder) return writeError(response, "study not found", 404);
  auto lock = lockStudy(*folder);
  if (!lock) return writeError(response, lock.error());
  std::optional<StudyRecord> record;
  // A value in raiseTo chooses an extension; none chooses a resumption stamped with the current
  // time.
  if (raiseTo) {
    auto extended = extendRecord(*folder, setup.bundle, *raiseTo);
    if (!extended) return writeError(response, extended.error());
    record = std::move(*extended);
  } else {
    auto resumed = resumeRecord(*folder, setup.bundle, std::chrono::system_clock::now());
    if (!resumed) return writeError(response, resumed.error());
    record = std::move(*resumed);
  }

  StudyState state;
  state.ID = studyID;
  state.Repeats = record->Repeats;
  state.CompletedRuns = static_cast<std::int64_t>(record->Runs.size());
  for (const auto& name : record->Runs) {
    if (auto id = runIDOfFolderName(name)) state.RunIDs.push_back(*id);
  }
  state.OutputFolder = *folder;
  // Shared, because a task's body is copyable; the study's task alone takes it out.
  auto held = std::make_shared<FileLock>(std::move(*lock));
  auto started =
      registry.resumeStudy(std::move(*slot), state,
                           [&setup, &registry, dir = *folder, plan = std::move(*record), held](
                               const ContextPtr& studyCtx, const std::string&) {
                             // Moves the lock out of the shared holder into resumeStudy, which
                             // then keeps it for the rest of the study.
                             resumeStudy(setup, registry, studyCtx, dir, plan, std::move(*held));
                           });
  if (!started) return writeError(response, started.error());
  // Answers with the ID the registry gives back for the resumed study.
  writeJSON(response, 202, StudyStarted{*started});
}

}  // namespace

void handleResumeStudy(const RunSetup& setup, RunRegistry& registry, const Request& request,
                       Response& response) {
  auto decoded = decodeRunRequest(request.body);
  if (!decoded) return writeError(response, decoded.error());
  // The acknowledgement is checked before the agent, in the order a start uses.
  if (!decoded->Acknowledge) return writeError(response, "usage acknowledgement required", 400);
  if (!agentReady(setup, request, response)) return;
  // std::nullopt selects a resumption rather than an extension.
  goOnWithStudy(setup, registry, std::string(request.pathValue("id")), std::nullopt, response);
}

void handleExtendStudy(const RunSetup& setup, RunRegistry& registry, const Request& request,
                       Response& response) {
  auto decoded = decodeExtendRequest(request.body);
  if (!decoded) return writeError(response, decoded.error());
  if (!decoded->Acknowledge) return writeError(response, "usage acknowledgement required", 400);
  if (!agentReady(setup, request, response)) return;
  // The study driver writes the raised cap to STUDY.json before any run it allows starts.
  goOnWithStudy(setup, registry, std::string(request.pathValue("id")), decoded->MaxRuns, response);
}

}  // namespace api
}  // namespace zevu
