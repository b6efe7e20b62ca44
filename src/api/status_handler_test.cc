// The status endpoint through a live server on 127.0.0.1 with the test agent as the agent.
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "agent/small_command.h"
#include "agent/testing/test_agent.h"
#include "api/testing/test_server.h"
#include "base/text.h"
#include "protocol/constants.h"
#include "startup/testing/server_fixture.h"

namespace zevu {
namespace {

using api::test_support::ClientResponse;
using test_support::AgentPlan;
using test_support::kSignedIn;
using namespace std::chrono_literals;

using StatusHandlerTest = test_support::LiveServiceTest;

TEST_F(StatusHandlerTest, StatusOutcomes) {
  struct Case {
    std::string plan;
    bool ready;
    std::string version, authentication, reason;
  } cases[] = {
      {std::string("version out WARNING: x\\ncodex-cli 1.2.3\\n\n") + kSignedIn, true,
       "codex-cli 1.2.3", "ChatGPT", ""},
      {"version out codex-cli 1\nlogin out Hello, LOGGED IN USING CHATGPT!\n", true, "codex-cli 1",
       "ChatGPT", ""},
      {std::string("version exit 1\n") + kSignedIn, false, "unknown", "",
       "Codex exists but its version check failed."},
      {"version out v\nlogin out Logged in using ChatGPT\nlogin exit 1\n", false, "v", "",
       "Codex exists but login status could not be read."},
      {"version out v\nlogin out Logged in using an API key\n", false, "v", "not ChatGPT",
       "Sign in to Codex with ChatGPT before running the lab."},
      // Five MiB of version text: stopped at the output limit, its line cut and marked.
      {std::string("version fill 5 a\n") + kSignedIn, false,
       std::string(kVersionLineLimit - kCutMark.size(), 'a') + std::string(kCutMark), "",
       "Codex exists but its version check failed."},
  };
  for (const auto& c : cases) {
    AgentPlan plan(c.plan);
    ClientResponse r = call("GET", "/api/status");
    ASSERT_EQ(r.status, 200);
    auto v = json(r).as_object();
    EXPECT_EQ(v.at("ready").as_bool(), c.ready) << c.plan;
    EXPECT_TRUE(v.at("codex_found").as_bool());
    EXPECT_EQ(v.at("codex_version").as_string(), c.version) << c.plan;
    EXPECT_EQ(v.at("authentication").as_string(), c.authentication) << c.plan;
    if (c.reason.empty()) {
      EXPECT_FALSE(v.contains("reason")) << c.plan;
    } else {
      EXPECT_EQ(v.at("reason").as_string(), c.reason) << c.plan;
    }
    EXPECT_EQ(v.at("runner_version").as_string(), runnerVersion);
    EXPECT_EQ(v.at("protocol").at("benchmark_id").as_string(), "ZEVU-PILOT-2026-08-16-V2");
    // Both queries run in every case.
    EXPECT_EQ(test_support::readAgentLog(plan.logPath()).size(), 2u) << c.plan;
  }
}

TEST_F(StatusHandlerTest, StatusWithoutAgentStartsNothing) {
  srv->setup.codexPath.clear();
  AgentPlan plan("");
  ClientResponse r = call("GET", "/api/status");
  EXPECT_TRUE(r.body.starts_with(
      R"({"ready":false,"codex_found":false,"codex_version":"","authentication":"","reason":)"))
      << r.body;
  EXPECT_NE(r.body.find("Codex was not found. Install the ChatGPT/Codex app or pass --codex with "
                        "the executable path."),
            std::string::npos);
  EXPECT_EQ(test_support::readAgentLog(plan.logPath()).size(), 0u);
}

TEST_F(StatusHandlerTest, StatusHeadRunsTheQueriesAndSendsNoBody) {
  AgentPlan plan(kSignedIn);
  ClientResponse r = call("HEAD", "/api/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(test_support::readAgentLog(plan.logPath()).size(), 2u);
}

// A client that shuts down its sending side once its request is sent is still waiting for the
// answer: the queries run to their end and the answer is the one any client gets. The version
// query is slow, so the end of input arrives while it runs.
TEST_F(StatusHandlerTest, HalfClosedStatusRequestGetsTheFullAnswer) {
  AgentPlan plan(std::string("version sleep 300\nversion out codex-cli 1.2.3\\n\n") + kSignedIn);
  auto halfClosed = api::test_support::sendRequestThenShutdown(
      http->address(), "GET", "/api/status", {{"X-ZEVU-Lab-Token", srv->token}});
  ASSERT_TRUE(halfClosed) << halfClosed.error().message;
  EXPECT_EQ(halfClosed->status, 200);
  EXPECT_EQ(halfClosed->header("Connection"), "close");
  auto v = json(*halfClosed).as_object();
  EXPECT_TRUE(v.at("ready").as_bool()) << halfClosed->body;
  EXPECT_EQ(v.at("codex_version").as_string(), "codex-cli 1.2.3");
  EXPECT_EQ(halfClosed->body, call("GET", "/api/status").body);
}

TEST_F(StatusHandlerTest, StatusQueriesShareOneTimeLimitWithThePage) {
  // A sign-in query that never ends is stopped when the page goes away.
  AgentPlan plan("login sleep 60000\n");
  auto conn = api::test_support::openAndSend(
      http->address(), "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-ZEVU-Lab-Token: " +
                           srv->token + "\r\n\r\n");
  ASSERT_TRUE(conn);
  std::this_thread::sleep_for(1s);
  (*conn)->reset();  // the page goes away
  // The server stays responsive and the stopped query leaves nothing behind.
  ClientResponse r = call("GET", "/api/run/none");
  EXPECT_EQ(r.status, 404);
}

}  // namespace
}  // namespace zevu
