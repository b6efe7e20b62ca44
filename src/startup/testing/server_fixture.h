// Test support: a service record built from the bundled resources with the test agent as the
// agent and a private temporary output base, plus the agent's plan. Tests that use it share
// the process environment (the plan's path), so they run one at a time within the binary.
#pragma once

#include <memory>
#include <string>

#include "agent/testing/test_agent.h"
#include "startup/server.h"

namespace zevu::testing {

// The resources directory copied beside the test binary.
std::string bundledResources();

// Writes plan as the test agent's plan and points the process environment at it; unless told
// otherwise the agent also keeps its log in logPath() (one file: agents that run at the same
// time must not keep it, since Windows refuses two writers).
class AgentPlan {
 public:
  explicit AgentPlan(const std::string& plan, bool keepLog = true);
  ~AgentPlan();
  const std::string& logPath() const { return logPath_; }
  // Replaces the plan.
  void set(const std::string& plan);

 private:
  TempDir dir_;
  std::string planPath_;
  std::string logPath_;
  bool keepLog_;
};

// A service record over the bundled resources with the test agent as its agent (or codexPath
// when given) and outputBase as its output base.
std::unique_ptr<server> makeTestServer(const std::string& outputBase,
                                       const std::string& codexPath = "");

}  // namespace zevu::testing
