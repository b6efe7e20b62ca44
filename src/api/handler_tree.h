// Assembles the service's handler tree: the outer guard (securityHeaders) around a router
// that holds the static page handler for the web directory and the API routes, each API
// handler behind its own authorize guard. Each route states once, where it is declared, where
// the server runs it (Execution: on its I/O thread, on its pool, or on a thread of its own).
//
// Built once before serving; the returned handler is safe from any number of threads as long
// as the handlers it was given are.
#pragma once

#include <filesystem>
#include <string>

#include "api/http.h"
#include "base/result.h"

namespace zevu::api {

struct HandlerTreeConfig {
  std::string token;              // the local capability expected in X-ZEVU-Lab-Token
  std::filesystem::path webRoot;  // the directory of the web page
  Handler status;                 // GET /api/status
  Handler startRun;               // POST /api/run
  Handler getRun;                 // GET /api/run/{id}
  Handler cancelRun;              // POST /api/run/{id}/cancel
  Handler receipt;                // GET /api/run/{id}/receipt
  Handler startStudy;             // POST /api/study
  Handler getStudy;               // GET /api/study/{id}
  Handler cancelStudy;            // POST /api/study/{id}/cancel
  Handler resumeStudy;            // POST /api/study/{id}/resume
  Handler extendStudy;            // POST /api/study/{id}/extend
  Handler history;                // GET /api/history
  Handler historyReceipt;         // GET /api/history/run/{id}/receipt
  Handler armView;                // GET /api/history/run/{id}/arm/{key}
  Handler armLog;                 // GET /api/history/run/{id}/arm/{key}/log
  Handler armLogSearch;           // GET /api/history/run/{id}/arm/{key}/log/search
  Handler compareStudy;           // GET /api/compare?study=<id>
  Handler compareRuns;            // POST /api/compare
  Handler planStudy;              // GET /api/plan?study=<id>&difference=<points>
  Handler planRuns;               // POST /api/plan
};

// Returns the outermost handler of the tree described by config.
[[nodiscard]] Result<Handler> buildHandlerTree(HandlerTreeConfig config);

}  // namespace zevu::api
