// The answer of the status endpoint: whether a run can start, and what it would be bound to.
// A plain record; copy it freely.
#pragma once

#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "runs/records.h"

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

void writeJson(JsonWriter& writer, const statusResponse& response);

// True when the agent's sign-in output, lower-cased, says it is signed in with ChatGPT.
bool saysChatGPTLogin(std::string_view output);

}  // namespace zevu
