// The one service record, and its wiring: newServer builds it once at start from the command
// line and the environment; routes() joins the page and the API handlers to its set-up and run
// registry. It then lives for the whole process.
//
// Threading: token and setup are set before the listening socket exists and never change, so
// any thread reads them without a lock; the registry guards itself. Request threads and run
// tasks hold references into the record, so it must outlive serving.
#pragma once

#include <memory>
#include <string>

#include "api/http.h"
#include "base/result.h"
#include "protocol/resources.h"
#include "runs/run_registry.h"
#include "runs/run_setup.h"
#include "runs/verification_cache.h"

namespace zevu {

struct server {
  std::string token;  // the local capability: 64 lowercase hex digits
  RunSetup setup;
  RunRegistry registry;
  // The checks of the output folder's runs and studies, kept while the service lives.
  VerificationCache checks{setup.bundle};

  // The handler tree: the security-header guard around the router of the page and the API.
  [[nodiscard]] Result<api::Handler> routes();
};

// Builds the service record: the capability, the bundle, the agent path and the output base,
// in that order; the first failure is returned.
[[nodiscard]] Result<std::unique_ptr<server>> newServer(const ResourcesView& resources,
                                                        const std::string& codex,
                                                        const std::string& output);

// Where the agent is: ZEVU_LAB_CODEX (an existing non-directory), then "codex" on the search
// path, then the desktop app's bundled copy under LOCALAPPDATA; empty when none.
std::string findCodex();

}  // namespace zevu
