#include "api/study_handlers.h"

#include <string>

#include "api/responses.h"
#include "api/run_handlers.h"
#include "api/run_request.h"
#include "runs/study_driver.h"
#include "runs/study_record.h"

namespace zevu {
namespace {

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

void handleStartStudy(const RunSetup& setup, RunRegistry& registry, const Request& request,
                      Response& response) {
  auto decoded = decodeStudyRequest(request.body);
  if (!decoded) return writeError(response, decoded.error());
  auto arms = requestedArms(setup, decoded->Run, response);
  if (!arms) return;
  const auto repeats = decoded->Repeats;
  static_assert(kMinStudyRepeats == 1 && kMaxStudyRepeats == 50, "the refusal names the range");
  if (!repeats || *repeats < kMinStudyRepeats || *repeats > kMaxStudyRepeats) {
    return writeError(response, "repeats must be between 1 and 50", 400);
  }
  if (!agentReady(setup, request, response)) return;

  auto studyID =
      registry.startStudy(*repeats, [&setup, &registry, keys = std::move(*arms), n = *repeats](
                                        const ContextPtr& studyCtx, const std::string& id) {
        executeStudy(setup, registry, studyCtx, id, keys, n);
      });
  if (!studyID) return writeError(response, studyID.error());
  writeJSON(response, 202, StudyStarted{*studyID});
}

void handleGetStudy(const RunRegistry& registry, const Request& request, Response& response) {
  auto state = registry.findStudy(std::string(request.pathValue("id")));
  if (!state) return writeError(response, "404 page not found", 404);
  writeJSON(response, 200, *state);
}

void handleCancelStudy(RunRegistry& registry, const Request& request, Response& response) {
  if (!registry.cancelStudy(std::string(request.pathValue("id")))) {
    return writeError(response, "404 page not found", 404);
  }
  answerCancelling(response);
}

}  // namespace api
}  // namespace zevu
