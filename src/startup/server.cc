/*
 * Builds the service record and wires its request routes. newServer draws the capability, loads
 * the bundle, settles the agent path and output base, and adopts orphaned processes, then fills a
 * server. routes() then gives each API endpoint a lambda that calls its handler with references
 * into that record's set-up, run registry and verification cache. findCodex is the fallback
 * newServer uses when no agent path is given.
 */
#include "startup/server.h"

#include "api/arm_handlers.h"
#include "api/compare_handlers.h"
#include "api/handler_tree.h"
#include "api/history_handlers.h"
#include "api/run_handlers.h"
#include "api/status_handler.h"
#include "api/study_handlers.h"
#include "base/paths.h"
#include "base/text.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/random.h"
#include "protocol/bundle.h"

namespace zevu {

// Candidates are tried in turn and the first that qualifies wins; the environment value is trimmed
// and must name an existing non-directory, so a directory or missing path falls through to the
// search path.
std::string findCodex() {
  std::string fromEnv = trimSpace(getEnv("ZEVU_LAB_CODEX").value_or(""));
  if (!fromEnv.empty() && isExistingNonDirectory(fromEnv)) return fromEnv;
  if (auto found = lookPath("codex")) return *found;
  // An unset or empty LOCALAPPDATA skips the bundled-copy check, so the result can then be empty.
  std::string localAppData = getEnv("LOCALAPPDATA").value_or("");
  if (!localAppData.empty()) {
    std::string bundled =
        joinPath(localAppData,
                 joinPath("Programs", joinPath("ChatGPT", joinPath("resources", "codex.exe"))));
    if (isExistingNonDirectory(bundled)) return bundled;
  }
  return "";
}

Result<std::unique_ptr<server>> newServer(const ResourcesView& resources, const std::string& codex,
                                          const std::string& output) {
  // 32 random bytes give 64 hex digits; a failure here stops construction before the bundle is
  // read.
  auto token = randomHex(32);
  if (!token) return wrapError("create local capability", token.error());

  auto loaded = loadBundle(resources);
  if (!loaded) return tl::unexpected(loaded.error());

  // An explicit path is only trimmed, not checked for existence; only an empty one starts the
  // search.
  std::string codexPath = trimSpace(codex);
  if (codexPath.empty()) codexPath = findCodex();

  // The output base comes from the argument, then ZEVU_LAB_OUTPUT_DIR, each trimmed so that
  // whitespace alone counts as unset; then from Documents under the home directory, whose absence
  // is returned as an error.
  std::string outputBase = trimSpace(output);
  if (outputBase.empty()) outputBase = trimSpace(getEnv("ZEVU_LAB_OUTPUT_DIR").value_or(""));
  if (outputBase.empty()) {
    auto home = homeDirectory();
    if (!home) return wrapError("find home directory", home.error());
    outputBase = joinPath(*home, joinPath("Documents", "ZEVU Lab Runs"));
  }

  // An arm ends whatever the agent left running, including descendants that left its process
  // group; on Linux those can only be found once they are this process's own.
  if (Status st = adoptOrphans(); !st) return tl::unexpected(st.error());

  auto s = std::make_unique<server>();
  s->token = std::move(*token);
  s->setup.codexPath = std::move(codexPath);
  s->setup.outputBase = std::move(outputBase);
  // The whole loaded bundle moves into the set-up, which routes() later reads for the web root.
  s->setup.bundle = std::move(*loaded);
  return s;
}

Result<api::Handler> server::routes() {
  api::HandlerTreeConfig config;
  config.token = token;
  // Static pages are served from the bundle's web subfolder.
  config.webRoot = toFsPath(setup.bundle.resources.sub("web").root());
  // The lambdas capture these references, not copies, so every handler shares this record's
  // set-up, registry and cache, and the returned handler is valid only while this server lives.
  const RunSetup& runSetup = setup;
  RunRegistry& runs = registry;
  VerificationCache& cache = checks;
  // Status and the arm views get only the read-only set-up; the run and cancel endpoints also get
  // the registry.
  config.status = [&runSetup](const api::Request& request, api::Response& response) {
    api::handleStatus(runSetup, request, response);
  };
  config.startRun = [&runSetup, &runs](const api::Request& request, api::Response& response) {
    api::handleStartRun(runSetup, runs, request, response);
  };
  config.getRun = [&runs](const api::Request& request, api::Response& response) {
    api::handleGetRun(runs, request, response);
  };
  config.cancelRun = [&runs](const api::Request& request, api::Response& response) {
    api::handleCancelRun(runs, request, response);
  };
  config.receipt = [&runs](const api::Request& request, api::Response& response) {
    api::handleReceipt(runs, request, response);
  };
  // Of the endpoints that use the registry, only study start and history also get the verification
  // cache.
  config.startStudy = [&runSetup, &runs, &cache](const api::Request& request,
                                                 api::Response& response) {
    api::handleStartStudy(runSetup, runs, cache, request, response);
  };
  config.getStudy = [&runSetup, &runs](const api::Request& request, api::Response& response) {
    api::handleGetStudy(runSetup, runs, request, response);
  };
  config.cancelStudy = [&runs](const api::Request& request, api::Response& response) {
    api::handleCancelStudy(runs, request, response);
  };
  config.resumeStudy = [&runSetup, &runs](const api::Request& request, api::Response& response) {
    api::handleResumeStudy(runSetup, runs, request, response);
  };
  config.extendStudy = [&runSetup, &runs](const api::Request& request, api::Response& response) {
    api::handleExtendStudy(runSetup, runs, request, response);
  };
  config.history = [&runSetup, &cache, &runs](const api::Request& request,
                                              api::Response& response) {
    api::handleHistory(runSetup, cache, runs, request, response);
  };
  config.historyReceipt = [&runSetup](const api::Request& request, api::Response& response) {
    api::handleHistoryReceipt(runSetup, request, response);
  };
  config.armView = [&runSetup](const api::Request& request, api::Response& response) {
    api::handleArmView(runSetup, request, response);
  };
  config.armLog = [&runSetup](const api::Request& request, api::Response& response) {
    api::handleArmLog(runSetup, request, response);
  };
  config.armLogSearch = [&runSetup](const api::Request& request, api::Response& response) {
    api::handleArmLogSearch(runSetup, request, response);
  };
  // The compare and plan endpoints read only the set-up and the cache, never the registry of live
  // runs.
  config.compareStudy = [&runSetup, &cache](const api::Request& request, api::Response& response) {
    api::handleCompareStudy(runSetup, cache, request, response);
  };
  config.compareRuns = [&runSetup, &cache](const api::Request& request, api::Response& response) {
    api::handleCompareRuns(runSetup, cache, request, response);
  };
  config.planStudy = [&runSetup, &cache](const api::Request& request, api::Response& response) {
    api::handlePlanStudy(runSetup, cache, request, response);
  };
  config.planRuns = [&runSetup, &cache](const api::Request& request, api::Response& response) {
    api::handlePlanRuns(runSetup, cache, request, response);
  };
  // The config is moved in, so the tree owns the lambdas; any failure there becomes this method's
  // result.
  return api::buildHandlerTree(std::move(config));
}

}  // namespace zevu
