#include "agent/codex_command.h"
#include "agent/small_command.h"
#include "api/answers.h"
#include "api/run_request.h"
#include "api/status_response.h"
#include "platform/random.h"
#include "startup/server.h"

namespace zevu {
namespace {

struct runStarted {
  std::string RunID;
};
void writeJson(JsonWriter& w, const runStarted& r) {
  w.beginObject();
  w.member("run_id", r.RunID);
  w.endObject();
}

struct cancelAnswer {};
void writeJson(JsonWriter& w, const cancelAnswer&) {
  w.beginObject();
  w.member("status", "cancelling");
  w.endObject();
}

}  // namespace

void server::handleStartRun(const api::Request& request, api::Response& response) {
  auto decoded = decodeRunRequest(request.body);
  if (!decoded) return api::writeError(response, decoded.error());
  if (!decoded->Acknowledge) {
    return api::writeError(response, "usage acknowledgement required", 400);
  }
  auto arms = validateArms(decoded->Arms, conditions.Conditions);
  if (!arms) return api::writeError(response, arms.error());
  if (codexPath.empty()) return api::writeError(response, "Codex not found", 412);

  {
    auto ctx = Context::withTimeout(request.ctx, std::chrono::seconds(20));
    auto login = runSmall(ctx, codexPath, kCodexLoginStatusArgs);
    ctx->cancel();
    if (login.error || !saysChatGPTLogin(login.output)) {
      return api::writeError(response, "ChatGPT-authenticated Codex login required", 412);
    }
  }

  std::string runID;
  ContextPtr runCtx;
  {
    std::lock_guard lock(mu);
    if (!activeRun.empty()) return api::writeError(response, "another run is already active", 409);
    auto id = randomHex(12);
    if (!id) return api::writeError(response, "could not create run ID", 500);
    runID = *id;
    // The run outlives the request: its context does not derive from the request's.
    runCtx = Context::withCancel(Context::background());
    auto state = std::make_shared<runState>();
    state->ID = runID;
    state->Status = runStatus::kQueued;
    state->cancel = runCtx;
    runs[runID] = std::move(state);
    activeRun = runID;
  }
  Status started = startTask(
      [this, runCtx, runID, keys = std::move(*arms)] { executeRun(runCtx, runID, keys); });
  if (!started) {
    // The run never began: it must not hold the place of the active run.
    failRun(runID, "could not start run");
    std::lock_guard lock(mu);
    if (activeRun == runID) activeRun.clear();
    return api::writeError(response, "could not start run", 500);
  }
  api::writeJSON(response, 202, runStarted{runID});
}

void server::handleGetRun(const api::Request& request, api::Response& response) {
  runState copy;
  {
    std::lock_guard lock(mu);
    auto it = runs.find(std::string(request.pathValue("id")));
    if (it == runs.end()) return api::writeError(response, "404 page not found", 404);
    copy = *it->second;
  }
  copy.cancel.reset();
  api::writeJSON(response, 200, copy);
}

void server::handleCancelRun(const api::Request& request, api::Response& response) {
  {
    std::lock_guard lock(mu);
    auto it = runs.find(std::string(request.pathValue("id")));
    if (it == runs.end()) return api::writeError(response, "404 page not found", 404);
    runState& state = *it->second;
    if (state.cancel &&
        (state.Status == runStatus::kQueued || state.Status == runStatus::kRunning)) {
      // Only marks the context and signals the child; it never waits and never takes mu.
      state.cancel->cancel();
      state.Status = runStatus::kCancelling;
    }
  }
  api::writeJSON(response, 202, cancelAnswer{});
}

void server::handleReceipt(const api::Request& request, api::Response& response) {
  std::shared_ptr<const receipt> published;
  {
    std::lock_guard lock(mu);
    auto it = runs.find(std::string(request.pathValue("id")));
    if (it != runs.end()) published = it->second->Receipt;
  }
  if (!published) return api::writeError(response, "receipt not ready", 404);
  response.set("Content-Disposition",
               "attachment; filename=\"ZEVU-Lab-" + published->RunID + "-receipt.json\"");
  api::writeJSON(response, 200, *published);
}

}  // namespace zevu
