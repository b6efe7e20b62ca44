// The one service record. newServer builds it once at start; it then lives for the whole
// process and is shared by every request thread and every run thread.
//
// Threading: the fields from token to resources are set before the listening socket exists
// and never change, so any thread reads them without a lock. runs, activeRun and the contents
// of every registered runState are guarded by mu. Nobody holds mu while running a child
// process, touching the file system or encoding JSON: handlers copy under mu, then work.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/http.h"
#include "base/background.h"
#include "base/context.h"
#include "base/result.h"
#include "runs/records.h"
#include "startup/fixtures.h"
#include "startup/resources.h"

namespace zevu {

struct server {
  std::string token;       // the local capability: 64 lowercase hex digits
  std::string codexPath;   // the agent executable; empty when none was found
  std::string outputBase;  // where run folders are created
  conditionSet conditions;
  std::map<std::string, answerValue> expected;
  std::string taskPacket;
  std::string answerKey;
  std::string conditionsRaw;
  resourcesView resources;

  // How a run's task is started; tests put a failing one here.
  std::function<Status(std::function<void()>)> startTask = startBackground;

  std::mutex mu;
  std::map<std::string, std::shared_ptr<runState>> runs;
  std::string activeRun;

  // The protocol fingerprint: the constants and the digests of the fixtures in use and of
  // SKILL.md as it is on disk now.
  zevu::protocolInfo protocolInfo() const;

  // The handler tree: the security-header guard around the router of the page and the API.
  [[nodiscard]] Result<api::Handler> routes();

  void handleStatus(const api::Request& request, api::Response& response);
  void handleStartRun(const api::Request& request, api::Response& response);
  void handleGetRun(const api::Request& request, api::Response& response);
  void handleCancelRun(const api::Request& request, api::Response& response);
  void handleReceipt(const api::Request& request, api::Response& response);

  // Drives one accepted run from "queued" to its final status; see runs/run_driver.cc. Never
  // throws: a failure inside the run marks it failed.
  void executeRun(const ContextPtr& runCtx, const std::string& runID,
                  const std::vector<std::string>& arms);
  // The body of executeRun, which may throw.
  void driveRun(const ContextPtr& runCtx, const std::string& runID,
                const std::vector<std::string>& arms);
  // Marks the run failed with message, if it is registered.
  void failRun(const std::string& runID, const std::string& message);
  // Prepares, runs and scores one arm; never fails as a whole.
  armReceipt runArm(const ContextPtr& runCtx, const std::string& runFolder, const std::string& key);
  // Scores what the agent left in armDir against the answer key.
  score scoreArm(const std::string& armDir) const;
};

// Builds the service record: the capability, the bundle, the agent path and the output base,
// in that order; the first failure is returned.
[[nodiscard]] Result<std::unique_ptr<server>> newServer(const resourcesView& resources,
                                                        const std::string& codex,
                                                        const std::string& output);

// Where the agent is: ZEVU_LAB_CODEX (an existing non-directory), then "codex" on the search
// path, then the desktop app's bundled copy under LOCALAPPDATA; empty when none.
std::string findCodex();

}  // namespace zevu
