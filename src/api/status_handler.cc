/*
 * Answers the status request with a JSON record of whether a run can start: handleStatus fills a
 * statusResponse and appendJson writes it under fixed member names. With no agent path it answers
 * at once. Otherwise it runs the version query, then the sign-in query, under one time limit drawn
 * from the request's context. The first failure among them becomes the reason.
 */
#include "api/status_handler.h"

#include <chrono>

#include "agent/codex_command.h"
#include "agent/small_command.h"
#include "api/responses.h"
#include "base/text.h"
#include "protocol/constants.h"

namespace zevu {

void appendJson(JsonWriter& w, const statusResponse& r) {
  w.beginObject();
  w.member("ready", r.Ready);
  w.member("codex_found", r.CodexFound);
  w.member("codex_version", r.CodexVersion);
  w.member("authentication", r.Authentication);
  // An empty reason is left out entirely, not written as "".
  if (!r.Reason.empty()) w.member("reason", r.Reason);
  w.member("runner_version", r.RunnerVersion);
  w.member("protocol", r.Protocol);
  w.endObject();
}

bool saysChatGPTLogin(std::string_view output) {
  // The whole output is lower-cased, so the phrase matches in any case and anywhere in the text.
  return asciiLower(output).find("logged in using chatgpt") != std::string::npos;
}

namespace api {

void handleStatus(const RunSetup& setup, const Request& request, Response& response) {
  statusResponse answer;
  answer.RunnerVersion = std::string(runnerVersion);
  answer.Protocol = setup.bundle.fingerprint();
  if (setup.codexPath.empty()) {
    answer.Reason =
        "Codex was not found. Install the ChatGPT/Codex app or pass --codex with the executable "
        "path.";
    writeJSON(response, 200, answer);
    return;
  }
  answer.CodexFound = true;

  // One limit for both queries, tied to the request: if the page goes away, the running
  // query's child is stopped.
  auto ctx = Context::withTimeout(request.ctx, kSmallCommandTimeout);
  auto version = runSmall(ctx, setup.codexPath, kCodexVersionArgs);
  answer.CodexVersion = firstNonEmptyLine(version.output);
  auto login = runSmall(ctx, setup.codexPath, kCodexLoginStatusArgs);

  // Failures are checked in order, so a failed version query hides any sign-in result.
  if (version.error) {
    answer.Reason = "Codex exists but its version check failed.";
  } else if (login.error) {
    answer.Reason = "Codex exists but login status could not be read.";
  } else if (!saysChatGPTLogin(login.output)) {
    answer.Authentication = "not ChatGPT";
    answer.Reason = "Sign in to Codex with ChatGPT before running the lab.";
  } else {
    answer.Ready = true;
    answer.Authentication = "ChatGPT";
  }
  writeJSON(response, 200, answer);
  // Both queries have finished by now; cancelling ends the shared context.
  ctx->cancel();
}

}  // namespace api
}  // namespace zevu
