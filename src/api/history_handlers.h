// The history endpoints: every run and study under the output base, and the receipt of a past
// run as it lies on disk. Plain functions from a request to its answer over the set-up.
//
// Any number may run at once; each reads the disk afresh (the listing verifies every run it
// lists, so it takes as long as reading their files).
#pragma once

#include "api/http.h"
#include "runs/run_setup.h"

namespace zevu::api {

// GET /api/history.
void handleHistory(const RunSetup& setup, const Request& request, Response& response);
// GET /api/history/run/{id}/receipt: RECEIPT.json of the run as stored, as a download.
void handleHistoryReceipt(const RunSetup& setup, const Request& request, Response& response);

}  // namespace zevu::api
