// The history endpoints: every run and study under the output base, and the receipt of a past
// run as it lies on disk. Plain functions from a request to its answer over the set-up.
//
// Any number may run at once. The listing checks each run and study through the cache, so it
// reads again only what changed since an earlier listing; it stops when the request's context
// ends.
#pragma once

#include "api/http.h"
#include "runs/run_registry.h"
#include "runs/run_setup.h"
#include "runs/verification_cache.h"

namespace zevu::api {

// GET /api/history: a study of the registry's that is going is "running", any other whose
// STUDY.json says so "interrupted".
void handleHistory(const RunSetup& setup, VerificationCache& cache, const RunRegistry& registry,
                   const Request& request, Response& response);
// GET /api/history/run/{id}/receipt: RECEIPT.json of the run as stored, as a download.
void handleHistoryReceipt(const RunSetup& setup, const Request& request, Response& response);

}  // namespace zevu::api
