// The comparison endpoints: conditions compared across the runs of a study, or across runs
// chosen by their IDs, as runs/comparison.h computes it, answered as JSON or, with the query
// parameter format=csv, as the per-task table in CSV. Plain functions from a request to its
// answer over the set-up.
//
// Any number may run at once; each checks the selected runs through the cache, so it reads
// again only what changed since an earlier check, and stops when the request's context ends.
#pragma once

#include "api/http.h"
#include "runs/run_setup.h"
#include "runs/verification_cache.h"

namespace zevu::api {

// GET /api/compare?study=<study ID>: the runs that lie in the study's folder.
void handleCompareStudy(const RunSetup& setup, VerificationCache& cache, const Request& request,
                        Response& response);
// POST /api/compare with {"runs": [run IDs]}: those runs, wherever they lie under the output
// base.
void handleCompareRuns(const RunSetup& setup, VerificationCache& cache, const Request& request,
                       Response& response);

}  // namespace zevu::api
