// The study endpoints: start a study of N runs of the same conditions, read its state, cancel
// it. Plain functions from a request to its answer over the service's set-up and registry.
//
// Any number may run at once: they change studies only through the registry.
// handleStartStudy blocks while the agent's sign-in is checked; the others answer from memory.
#pragma once

#include "api/http.h"
#include "runs/run_registry.h"
#include "runs/run_setup.h"

namespace zevu::api {

// POST /api/study: the checks of a run start, in the same order and words, and "repeats" from
// 1 to 50; starts the study on its own task and answers 202 with its ID.
void handleStartStudy(const RunSetup& setup, RunRegistry& registry, const Request& request,
                      Response& response);
// GET /api/study/{id}: the study's live state.
void handleGetStudy(const RunRegistry& registry, const Request& request, Response& response);
// POST /api/study/{id}/cancel: cancels the current run and starts no further one.
void handleCancelStudy(RunRegistry& registry, const Request& request, Response& response);

}  // namespace zevu::api
