#include <chrono>

#include "agent/codex_command.h"
#include "agent/small_command.h"
#include "api/answers.h"
#include "api/status_response.h"
#include "base/text.h"
#include "startup/constants.h"
#include "startup/server.h"

namespace zevu {

void writeJson(JsonWriter& w, const statusResponse& r) {
  w.beginObject();
  w.member("ready", r.Ready);
  w.member("codex_found", r.CodexFound);
  w.member("codex_version", r.CodexVersion);
  w.member("authentication", r.Authentication);
  if (!r.Reason.empty()) w.member("reason", r.Reason);
  w.member("runner_version", r.RunnerVersion);
  w.member("protocol", r.Protocol);
  w.endObject();
}

bool saysChatGPTLogin(std::string_view output) {
  return asciiLower(output).find("logged in using chatgpt") != std::string::npos;
}

void server::handleStatus(const api::Request& request, api::Response& response) {
  statusResponse answer;
  answer.RunnerVersion = std::string(runnerVersion);
  answer.Protocol = protocolInfo();
  if (codexPath.empty()) {
    answer.Reason =
        "Codex was not found. Install the ChatGPT/Codex app or pass --codex with the executable "
        "path.";
    api::writeJSON(response, 200, answer);
    return;
  }
  answer.CodexFound = true;

  // One limit for both queries, tied to the request: if the page goes away, the running
  // query's child is stopped.
  auto ctx = Context::withTimeout(request.ctx, std::chrono::seconds(20));
  auto version = runSmall(ctx, codexPath, kCodexVersionArgs);
  answer.CodexVersion = firstNonEmptyLine(version.output);
  auto login = runSmall(ctx, codexPath, kCodexLoginStatusArgs);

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
  api::writeJSON(response, 200, answer);
  ctx->cancel();
}

}  // namespace zevu
