// The run endpoints: start a run, read its state, cancel it, download its receipt. Each is a
// plain function from a request to its answer over the service's set-up and run registry.
//
// Any number may run at once: they change runs only through the registry. handleStartRun
// blocks while the agent's sign-in is checked (at most kSmallCommandTimeout); the others answer
// from memory.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/http.h"
#include "api/run_request.h"
#include "runs/run_registry.h"
#include "runs/run_setup.h"

namespace zevu::api {

// POST /api/run: checks the request and the agent's sign-in, then starts the run on its own
// task and answers 202 with its ID.
void handleStartRun(const RunSetup& setup, RunRegistry& registry, const Request& request,
                    Response& response);
// The checks a start shares with a study, in the order both make them. Each answers its own
// refusal in response and returns nothing (or false) when it refuses.
// The requested arms, validated, once the usage is acknowledged.
std::optional<std::vector<std::string>> requestedArms(const RunSetup& setup, const runRequest& run,
                                                      Response& response);
// Whether the agent is there and signed in with ChatGPT; blocks for at most
// kSmallCommandTimeout.
bool agentReady(const RunSetup& setup, const Request& request, Response& response);

// Answers 202 {"status":"cancelling"}: a cancel of a run or a study was taken.
void answerCancelling(Response& response);

// GET /api/run/{id}: the run's live state.
void handleGetRun(const RunRegistry& registry, const Request& request, Response& response);
// POST /api/run/{id}/cancel.
void handleCancelRun(RunRegistry& registry, const Request& request, Response& response);
// GET /api/run/{id}/receipt: the published receipt as a download.
void handleReceipt(const RunRegistry& registry, const Request& request, Response& response);

}  // namespace zevu::api
