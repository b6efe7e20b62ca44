// The comparison endpoints: conditions compared across the runs of a study, or across runs
// chosen by their IDs, as runs/comparison.h computes it, answered as JSON or, with the query
// parameter format=csv, as the per-task table in CSV; and the plan of a follow-up study from
// the same runs, as runs/study_plan.h computes it. Plain functions from a request to its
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

// GET /api/plan?study=<study ID>&difference=<points>: the runs needed per pair of conditions
// to tell them apart at that difference, from the runs of the study; a difference above 0 and
// at most 11. With x=<key>&y=<key> for one pair (a study of those two), with baseline=<key>
// for each condition against that one, else for every pair.
void handlePlanStudy(const RunSetup& setup, VerificationCache& cache, const Request& request,
                     Response& response);
// POST /api/plan with {"runs": [run IDs], "difference": points} and optionally "x" and "y", or
// "baseline": the same from those runs.
void handlePlanRuns(const RunSetup& setup, VerificationCache& cache, const Request& request,
                    Response& response);

}  // namespace zevu::api
