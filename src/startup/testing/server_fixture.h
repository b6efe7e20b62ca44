// Test support: a service record built from the bundled resources with the test agent as the
// agent and a private temporary output base, served live on loopback when a test needs it, plus
// the agent's plan and a writable copy of the bundle. Tests that use it share the process
// environment (the plan's path), so they run one at a time within the binary.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "agent/testing/test_agent.h"
#include "api/testing/test_server.h"
#include "platform/process.h"
#include "startup/server.h"

namespace zevu::test_support {

// The resources directory copied beside the test binary.
std::string bundledResources();

// The paths of zevu-lab and zevu-lab-verify, built beside the test binary.
std::string servicePath();
std::string verifierPath();

// How many files named name lie anywhere under root.
int countNamed(const std::string& root, const std::string& name);

// zevu-lab started as a process of its own, with the test agent (its plan read from dir's
// plan.txt) and output as its output base, its console kept in dir's console.txt. No browser
// opener is on its search path, so the console shows the capability address, which is waited
// for up to 30 s.
struct ServiceProcess {
  int pid = 0;
  std::string host;     // the address's host and port; "" when none came in time
  std::string token;    // the capability
  std::string console;  // what the console held when the wait ended
};
[[nodiscard]] Result<ServiceProcess> startServiceProcess(const TempDir& dir,
                                                         const std::string& output);

// Runs zevu-lab-verify with args; its standard output and error arrive as one text.
ChildOutcome runVerifier(const std::vector<std::string>& args);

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

// The plan line of a test agent that reports a ChatGPT sign-in.
inline constexpr const char* kSignedIn = "login out Logged in using ChatGPT\\n\n";

// A writable copy of the bundled resources.
struct BundleCopy {
  TempDir dir;
  BundleCopy();
  std::string path(const std::string& rel) const { return dir.file(rel); }
  void write(const std::string& rel, const std::string& bytes) const;
  std::string read(const std::string& rel) const;
};

// A service record over the bundled resources with the test agent as its agent (or codexPath
// when given) and outputBase as its output base.
std::unique_ptr<server> makeTestServer(const std::string& outputBase,
                                       const std::string& codexPath = "");

// A test fixture: the service of makeTestServer over a private output base, served on
// loopback, and the calls tests make against it with the capability.
class LiveServiceTest : public ::testing::Test {
 protected:
  TempDir out;
  std::unique_ptr<server> srv = makeTestServer(out.path());
  std::unique_ptr<api::test_support::TestServer> http;

  void SetUp() override;

  // One request with the capability; a failed exchange is a test failure and an empty answer.
  api::test_support::ClientResponse call(std::string_view method, std::string_view target,
                                         std::string_view body = {});
  // The body of an answer as JSON.
  static boost::json::value json(const api::test_support::ClientResponse& r) {
    return boost::json::parse(r.body);
  }
  // Starts a run and returns its ID, or "" (a test failure) when it was not accepted.
  std::string startRun(std::string_view body = R"({"arms":["A"],"acknowledge_usage":true})");
  // Polls the run until it reaches a final status and returns its last state; null (a test
  // failure) when it does not within limit.
  boost::json::value waitForEnd(const std::string& runID,
                                std::chrono::seconds limit = std::chrono::seconds(30));
};

}  // namespace zevu::test_support
