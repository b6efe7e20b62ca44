/*
 * Test helpers that find the built binaries and bundled resources beside the test executable,
 * start the service as a child process and read its address from its console, and drive an
 * in-process service over HTTP. AgentPlan writes the scripted agent's plan file and points the
 * environment at it, so it must exist before a service launches the agent. LiveServiceTest builds
 * routes from its server in SetUp and sends every call with that server's token; startRun and
 * waitForEnd poll the run endpoint until it reports a terminal status.
 */
#include "startup/testing/server_fixture.h"

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/testing/test_agent.h"
#include "base/paths.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/testing/os_test_support.h"

namespace zevu::test_support {

std::string bundledResources() {
  std::string dir = fromFsPath(toFsPath(executablePath().value_or("")).parent_path());
  return joinPath(dir, "resources");
}

namespace {

std::string besideTestBinary(std::string_view name) {
  std::string dir = fromFsPath(toFsPath(executablePath().value_or("")).parent_path());
#ifdef _WIN32
  // On Windows the executable's path needs the .exe suffix.
  return joinPath(dir, std::string(name) + ".exe");
#else
  return joinPath(dir, std::string(name));
#endif
}

}  // namespace

std::string servicePath() { return besideTestBinary("zevu-lab"); }

std::string verifierPath() { return besideTestBinary("zevu-lab-verify"); }

Result<ServiceProcess> startServiceProcess(const TempDir& dir, const std::string& output) {
  // The child gets only this environment: PATH and HOME both point at the temporary folder, and
  // the test agent reads its plan from plan.txt there.
  const std::vector<std::string> env = {"PATH=" + dir.path(),
                                        "ZEVU_TEST_AGENT_PLAN=" + dir.file("plan.txt"),
                                        "HOME=" + dir.path(), "ASAN_OPTIONS=detect_leaks=0"};
  auto pid = startWithOutput(servicePath(),
                             {"-listen", "127.0.0.1:0", "-codex", testAgentPath(), "-output",
                              output, "-resources", bundledResources()},
                             env, dir.file("console.txt"));
  if (!pid) return tl::unexpected(pid.error());
  // A failed start is returned as an error, but a service that never prints its address is still
  // returned, with host and token empty, so callers check host.
  ServiceProcess service{.pid = *pid};
  const std::regex address(
      R"(Open this address in a browser: http://([0-9.:]+)/#token=([0-9a-f]+)\n)");
  std::smatch m;
  // Polls up to 600 times at 50 ms, about 30 seconds, rereading the whole console file each time.
  for (int i = 0; i < 600; ++i) {
    service.console = readWholeFile(dir.file("console.txt")).value_or("");
    if (std::regex_search(service.console, m, address)) {
      service.host = m[1];
      service.token = m[2];
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return service;
}

int countNamed(const std::string& root, const std::string& name) {
  int n = 0;
  // Errors go into ec instead of being thrown, so a missing root counts zero and an unreadable
  // entry ends the walk.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(toFsPath(root), ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == name) ++n;
  }
  return n;
}

ChildOutcome runVerifier(const std::vector<std::string>& args) {
  const std::string verifier = verifierPath();
  std::vector<std::string> env = processEnvironment();
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  // The verifier gets a 60 s limit and the parent's environment with leak detection turned off.
  auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(60));
  return runChild({verifier, args, env}, ctx);
}

AgentPlan::AgentPlan(const std::string& plan, bool keepLog)
    : planPath_(dir_.file("plan.txt")), logPath_(dir_.file("agent.log")), keepLog_(keepLog) {
  set(plan);
  // Setting the variable for the whole process makes every agent launched afterwards read this
  // plan.
  EXPECT_TRUE(setEnv("ZEVU_TEST_AGENT_PLAN", planPath_));
  // The agent is built with the sanitizers too; its deliberate crashes are not faults.
  EXPECT_TRUE(setEnv("ASAN_OPTIONS", "detect_leaks=0:handle_segv=0:handle_abort=0"));
  EXPECT_TRUE(setEnv("TSAN_OPTIONS", "handle_segv=0"));
}

// Only the plan variable is unset; the sanitizer settings stay for the rest of the process.
AgentPlan::~AgentPlan() { (void)unsetEnv("ZEVU_TEST_AGENT_PLAN"); }

void AgentPlan::set(const std::string& plan) {
  // With keepLog the plan gets a first line naming the log file; set may be called again to
  // replace the plan.
  EXPECT_TRUE(writeWholeFile(planPath_, (keepLog_ ? "any log " + logPath_ + "\n" : "") + plan));
}

std::unique_ptr<server> makeTestServer(const std::string& outputBase,
                                       const std::string& codexPath) {
  // An empty agent path means the built test agent.
  auto s = newServer(ResourcesView(bundledResources()),
                     codexPath.empty() ? testAgentPath() : codexPath, outputBase);
  EXPECT_TRUE(s) << s.error().message;
  // A failed build records a test failure and returns null, so callers must check the result.
  return s ? std::move(*s) : nullptr;
}

BundleCopy::BundleCopy() {
  std::filesystem::copy(toFsPath(bundledResources()), toFsPath(dir.path()),
                        std::filesystem::copy_options::recursive);
}

void BundleCopy::write(const std::string& rel, const std::string& bytes) const {
  EXPECT_TRUE(writeWholeFile(path(rel), bytes));
}

std::string BundleCopy::read(const std::string& rel) const {
  return readWholeFile(path(rel)).value_or("");
}

void LiveServiceTest::SetUp() {
  // Asserts that the server exists, then builds the real handler tree behind a test HTTP server.
  ASSERT_TRUE(srv);
  auto handler = srv->routes();
  ASSERT_TRUE(handler) << handler.error().message;
  http = std::make_unique<api::test_support::TestServer>(*handler);
}

api::test_support::ClientResponse LiveServiceTest::call(std::string_view method,
                                                        std::string_view target,
                                                        std::string_view body) {
  // Every call carries the server's capability header.
  auto r = api::test_support::sendRequest(http->address(), method, target,
                                          {{"X-ZEVU-Lab-Token", srv->token}}, body);
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : api::test_support::ClientResponse{};
}

std::string LiveServiceTest::startRun(std::string_view body) {
  auto r = call("POST", "/api/run", body);
  EXPECT_EQ(r.status, 202) << r.body;
  // On a reply other than 202, the empty ID lets the caller fail without parsing a body.
  if (r.status != 202) return "";
  return std::string(boost::json::parse(r.body).at("run_id").as_string());
}

boost::json::value LiveServiceTest::waitForEnd(const std::string& runID,
                                               std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Polls every 20 ms until the status is complete, cancelled or failed; on timeout it records a
  // failure and returns a null value.
  while (std::chrono::steady_clock::now() < until) {
    boost::json::value v = boost::json::parse(call("GET", "/api/run/" + runID).body);
    std::string status(v.at("status").as_string());
    if (status == "complete" || status == "cancelled" || status == "failed") return v;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "run " << runID << " did not end within " << limit.count() << " s";
  return {};
}

}  // namespace zevu::test_support
