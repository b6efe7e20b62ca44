// The status endpoint: whether a run can start, and what it would be bound to. It asks the
// agent for its version and sign-in state, under one limit, kSmallCommandTimeout, tied to the
// request.
//
// handleStatus blocks while the agent answers; any number may run at once. statusResponse is a
// plain record; copy it freely.
#pragma once

#include <string>
#include <string_view>

#include "api/http.h"
#include "base/json_writer.h"
#include "runs/records.h"
#include "runs/run_setup.h"

namespace zevu {

struct statusResponse {
  bool Ready = false;
  bool CodexFound = false;
  std::string CodexVersion;
  std::string Authentication;  // "ChatGPT", "not ChatGPT" or empty
  std::string Reason;          // left out of the JSON when empty
  std::string RunnerVersion;
  protocolInfo Protocol;
};

void appendJson(JsonWriter& writer, const statusResponse& response);

// True when the agent's sign-in output, lower-cased, says it is signed in with ChatGPT.
bool saysChatGPTLogin(std::string_view output);

namespace api {

// GET /api/status.
void handleStatus(const RunSetup& setup, const Request& request, Response& response);

}  // namespace api

}  // namespace zevu
