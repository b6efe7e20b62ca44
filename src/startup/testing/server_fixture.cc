#include "startup/testing/server_fixture.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "agent/testing/test_agent.h"
#include "base/paths.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/random.h"

namespace zevu::testing {

std::string bundledResources() {
  std::string dir = fromFsPath(toFsPath(executablePath().value_or("")).parent_path());
  return joinPath(dir, "resources");
}

AgentPlan::AgentPlan(const std::string& plan, bool keepLog)
    : planPath_(dir_.file("plan.txt")), logPath_(dir_.file("agent.log")), keepLog_(keepLog) {
  set(plan);
  EXPECT_TRUE(setEnv("ZEVU_TEST_AGENT_PLAN", planPath_));
  // The agent is built with the sanitizers too; its deliberate crashes are not faults.
  EXPECT_TRUE(setEnv("ASAN_OPTIONS", "detect_leaks=0:handle_segv=0:handle_abort=0"));
  EXPECT_TRUE(setEnv("TSAN_OPTIONS", "handle_segv=0"));
}

AgentPlan::~AgentPlan() { (void)unsetEnv("ZEVU_TEST_AGENT_PLAN"); }

void AgentPlan::set(const std::string& plan) {
  EXPECT_TRUE(writeWholeFile(planPath_, (keepLog_ ? "any log " + logPath_ + "\n" : "") + plan));
}

std::unique_ptr<server> makeTestServer(const std::string& outputBase,
                                       const std::string& codexPath) {
  auto s = newServer(resourcesView(bundledResources()),
                     codexPath.empty() ? testAgentPath() : codexPath, outputBase);
  EXPECT_TRUE(s) << s.error().message;
  return s ? std::move(*s) : nullptr;
}

}  // namespace zevu::testing
