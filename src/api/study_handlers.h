// The study endpoints: start a study of N runs of the same conditions, read its state, cancel
// it, and resume one whose service stopped while it ran. Plain functions from a request to its
// answer over the service's set-up and registry.
//
// Any number may run at once: they change studies only through the registry.
// handleStartStudy and handleResumeStudy block while the agent's sign-in is checked and the
// study folder is read; handleGetStudy reads STUDY.json for a study of an earlier start; the
// others answer from memory.
#pragma once

#include "api/http.h"
#include "runs/run_registry.h"
#include "runs/run_setup.h"
#include "runs/verification_cache.h"

namespace zevu::api {

// POST /api/study: the checks of a run start, in the same order and words, and "repeats" from
// 1 to 50 or a "design" that planDesign accepts (its spreads from the history cache checks);
// starts the study on its own task and answers 202 with its ID.
void handleStartStudy(const RunSetup& setup, RunRegistry& registry, VerificationCache& cache,
                      const Request& request, Response& response);
// GET /api/study/{id}: the study's live state; for a study this service is not running, the
// state its STUDY.json records, "running" read as "interrupted" unless another service holds
// the study's lock (runs/study_lock.h).
void handleGetStudy(const RunSetup& setup, const RunRegistry& registry, const Request& request,
                    Response& response);
// POST /api/study/{id}/cancel: cancels the current run and starts no further one.
void handleCancelStudy(RunRegistry& registry, const Request& request, Response& response);
// POST /api/study/{id}/resume with {"acknowledge_usage": true}: the checks of a study start that
// apply; then takes the slot and the study's lock (409 "study is running in another service"
// when another holds it) before runs/study_resume.h's checks; goes on with the study on its
// own task and answers 202 with its ID.
void handleResumeStudy(const RunSetup& setup, RunRegistry& registry, const Request& request,
                       Response& response);
// POST /api/study/{id}/extend with {"max_runs": N, "acknowledge_usage": true}: raises the cap
// of a study with a design that ended open at its cap or was cancelled, as
// runs/study_resume.h's extendRecord allows, and goes on with it at once: 202 with its ID.
void handleExtendStudy(const RunSetup& setup, RunRegistry& registry, const Request& request,
                       Response& response);

}  // namespace zevu::api
