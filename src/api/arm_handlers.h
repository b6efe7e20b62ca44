// The arm endpoints: what one arm of a run under the output base answered, task by task against
// the key, with the start of its final message, and its log, whole or by byte range. Plain
// functions from a request to its answer over the set-up; the run may be one of this start of
// the service or of an earlier one.
//
// Any number may run at once; each reads the arm's files afresh through its confined directory.
#pragma once

#include "api/http.h"
#include "runs/run_setup.h"

namespace zevu::api {

// GET /api/history/run/{id}/arm/{key}: the arm's view (runs/arm_view.h) as JSON.
void handleArmView(const RunSetup& setup, const Request& request, Response& response);
// GET /api/history/run/{id}/arm/{key}/log: the arm's codex-combined.log as plain text, whole
// (200) or the single byte range asked for (206; 416 past its end), sent in pieces.
void handleArmLog(const RunSetup& setup, const Request& request, Response& response);
// GET /api/history/run/{id}/arm/{key}/log/search?q=: where the first matches of q begin in that
// log (runs/log_search.h) as JSON; 400 for an empty or oversized q. It reads the whole log, so
// it runs on the pool.
void handleArmLogSearch(const RunSetup& setup, const Request& request, Response& response);

}  // namespace zevu::api
