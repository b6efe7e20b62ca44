#include "api/run_handlers.h"

#include "agent/codex_command.h"
#include "agent/small_command.h"
#include "api/responses.h"
#include "api/run_request.h"
#include "api/status_handler.h"
#include "runs/run_driver.h"

namespace zevu {
namespace {

struct RunStarted {
  std::string RunID;
};
void appendJson(JsonWriter& w, const RunStarted& r) {
  w.beginObject();
  w.member("run_id", r.RunID);
  w.endObject();
}

}  // namespace

namespace api {

std::optional<std::vector<std::string>> requestedArms(const RunSetup& setup, const runRequest& run,
                                                      Response& response) {
  if (!run.Acknowledge) {
    writeError(response, "usage acknowledgement required", 400);
    return std::nullopt;
  }
  auto arms = validateArms(run.Arms, setup.bundle.conditions.Conditions);
  if (!arms) {
    writeError(response, arms.error());
    return std::nullopt;
  }
  return std::move(*arms);
}

bool agentReady(const RunSetup& setup, const Request& request, Response& response) {
  if (setup.codexPath.empty()) {
    writeError(response, "Codex not found", 412);
    return false;
  }
  auto ctx = Context::withTimeout(request.ctx, kSmallCommandTimeout);
  auto login = runSmall(ctx, setup.codexPath, kCodexLoginStatusArgs);
  ctx->cancel();
  if (login.error || !saysChatGPTLogin(login.output)) {
    writeError(response, "ChatGPT-authenticated Codex login required", 412);
    return false;
  }
  return true;
}

void handleStartRun(const RunSetup& setup, RunRegistry& registry, const Request& request,
                    Response& response) {
  auto decoded = decodeRunRequest(request.body);
  if (!decoded) return writeError(response, decoded.error());
  auto arms = requestedArms(setup, *decoded, response);
  if (!arms || !agentReady(setup, request, response)) return;

  auto runID = registry.start([&setup, &registry, keys = std::move(*arms)](const ContextPtr& runCtx,
                                                                           const std::string& id) {
    executeRun(setup, registry, runCtx, id, keys);
  });
  if (!runID) return writeError(response, runID.error());
  writeJSON(response, 202, RunStarted{*runID});
}

void answerCancelling(Response& response) {
  writeJsonText(response, 202, R"({"status":"cancelling"})");
}

void handleGetRun(const RunRegistry& registry, const Request& request, Response& response) {
  auto state = registry.find(std::string(request.pathValue("id")));
  if (!state) return writeError(response, "404 page not found", 404);
  writeJSON(response, 200, *state);
}

void handleCancelRun(RunRegistry& registry, const Request& request, Response& response) {
  if (!registry.cancel(std::string(request.pathValue("id")))) {
    return writeError(response, "404 page not found", 404);
  }
  answerCancelling(response);
}

void handleReceipt(const RunRegistry& registry, const Request& request, Response& response) {
  auto published = registry.receiptOf(std::string(request.pathValue("id")));
  if (!published) return writeError(response, "receipt not ready", 404);
  response.set("Content-Disposition",
               "attachment; filename=\"ZEVU-Lab-" + published->RunID + "-receipt.json\"");
  writeJSON(response, 200, *published);
}

}  // namespace api
}  // namespace zevu
