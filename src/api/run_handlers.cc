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

struct CancelAnswer {};
void appendJson(JsonWriter& w, const CancelAnswer&) {
  w.beginObject();
  w.member("status", "cancelling");
  w.endObject();
}

}  // namespace

namespace api {

void handleStartRun(const RunSetup& setup, RunRegistry& registry, const Request& request,
                    Response& response) {
  auto decoded = decodeRunRequest(request.body);
  if (!decoded) return writeError(response, decoded.error());
  if (!decoded->Acknowledge) {
    return writeError(response, "usage acknowledgement required", 400);
  }
  auto arms = validateArms(decoded->Arms, setup.bundle.conditions.Conditions);
  if (!arms) return writeError(response, arms.error());
  if (setup.codexPath.empty()) return writeError(response, "Codex not found", 412);

  {
    auto ctx = Context::withTimeout(request.ctx, kSmallCommandTimeout);
    auto login = runSmall(ctx, setup.codexPath, kCodexLoginStatusArgs);
    ctx->cancel();
    if (login.error || !saysChatGPTLogin(login.output)) {
      return writeError(response, "ChatGPT-authenticated Codex login required", 412);
    }
  }

  auto runID = registry.start([&setup, &registry, keys = std::move(*arms)](const ContextPtr& runCtx,
                                                                           const std::string& id) {
    executeRun(setup, registry, runCtx, id, keys);
  });
  if (!runID) return writeError(response, runID.error());
  writeJSON(response, 202, RunStarted{*runID});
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
  writeJSON(response, 202, CancelAnswer{});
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
