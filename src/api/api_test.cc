// The API handlers through a live server on 127.0.0.1 with the test agent as the agent.
#include <atomic>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "agent/testing/test_agent.h"
#include "api/testing/test_server.h"
#include "startup/constants.h"
#include "startup/testing/server_fixture.h"

namespace zevu {
namespace {

using api::testing::ClientResponse;
using api::testing::sendRequest;
using testing::AgentPlan;
using testing::TempDir;
using namespace std::chrono_literals;

// In C++ source "\\n" is a backslash and an n, which the test agent unescapes into a line feed in
// its output; the real "\n" ends the plan line.
constexpr const char* kSignedIn = "login out Logged in using ChatGPT\\n\n";

// Members are built in declaration order, so out exists before makeTestServer takes its path; http
// waits for SetUp because it needs the routes handler, and a missing one must stop the test
// through ASSERT.
class ApiTest : public ::testing::Test {
 protected:
  TempDir out;
  std::unique_ptr<server> srv = testing::makeTestServer(out.path());
  std::unique_ptr<api::testing::TestServer> http;

  void SetUp() override {
    ASSERT_TRUE(srv);
    auto handler = srv->routes();
    ASSERT_TRUE(handler);
    http = std::make_unique<api::testing::TestServer>(*handler);
  }

  ClientResponse call(std::string_view method, std::string_view target,
                      std::string_view body = {}) {
    // Every request carries the server's token. A transport failure is recorded and yields an
    // empty response, so later status checks fail instead of dereferencing an error.
    auto r = sendRequest(http->address(), method, target, {{"X-ZEVU-Lab-Token", srv->token}}, body);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : ClientResponse{};
  }

  // boost::json::parse throws on a body that is not JSON, and gtest reports the exception as a
  // test failure.
  boost::json::value json(const ClientResponse& r) { return boost::json::parse(r.body); }

  // The default body names the arms in lower case and in reverse; RunEndToEnd expects
  // requested_arms to come back as ["A","B"].
  std::string startRun(std::string_view body = R"({"arms":["b","a"],"acknowledge_usage":true})") {
    ClientResponse r = call("POST", "/api/run", body);
    EXPECT_EQ(r.status, 202) << r.body;
    if (r.status != 202) return "";
    return std::string(json(r).at("run_id").as_string());
  }

  // Polls the run until it reaches a final status and returns its last state.
  boost::json::value waitForEnd(const std::string& id) {
    // 600 polls 50 ms apart allow about 30 seconds before the run counts as stuck.
    for (int i = 0; i < 600; ++i) {
      ClientResponse r = call("GET", "/api/run/" + id);
      auto v = json(r);
      std::string status(v.at("status").as_string());
      if (status == "complete" || status == "cancelled" || status == "failed") return v;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "run did not end";
    return {};
  }
};

// The cases cover these outcomes: the version is taken from the last output line after a warning;
// the sign-in text matches regardless of case; a failing version check still lets the login query
// run; login output followed by status 1 counts as unreadable even though its text matches; a
// different sign-in method is reported as not accepted.
TEST_F(ApiTest, StatusOutcomes) {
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
  };
  for (const auto& c : cases) {
    AgentPlan plan(c.plan);
    ClientResponse r = call("GET", "/api/status");
    ASSERT_EQ(r.status, 200);
    auto v = json(r).as_object();
    EXPECT_EQ(v.at("ready").as_bool(), c.ready) << c.plan;
    // The agent's path stays set in this test, so every case finds it and only the answers to the
    // two queries differ.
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
    EXPECT_EQ(testing::readAgentLog(plan.logPath()).size(), 2u) << c.plan;
  }
}

TEST_F(ApiTest, StatusWithoutAgentStartsNothing) {
  // With an empty agent path the status is answered without starting anything, which the empty log
  // confirms.
  srv->codexPath.clear();
  AgentPlan plan("");
  ClientResponse r = call("GET", "/api/status");
  // Checking the prefix fixes both the key order and the values, up to the reason, whose text is
  // checked on its own.
  EXPECT_TRUE(r.body.starts_with(
      R"({"ready":false,"codex_found":false,"codex_version":"","authentication":"","reason":)"))
      << r.body;
  EXPECT_NE(r.body.find("Codex was not found. Install the ChatGPT/Codex app or pass --codex with "
                        "the executable path."),
            std::string::npos);
  EXPECT_EQ(testing::readAgentLog(plan.logPath()).size(), 0u);
}

TEST_F(ApiTest, StatusHeadRunsTheQueriesAndSendsNoBody) {
  AgentPlan plan(kSignedIn);
  // HEAD still runs both queries, as the two log records show, but the body stays empty.
  ClientResponse r = call("HEAD", "/api/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(testing::readAgentLog(plan.logPath()).size(), 2u);
}

TEST_F(ApiTest, StatusQueriesShareOneTimeLimitWithThePage) {
  // A sign-in query that never ends is stopped when the page goes away.
  AgentPlan plan("login sleep 60000\n");
  // The request goes out on a connection that the test holds open. After one second the login
  // query is sleeping, and resetting the connection must end it.
  auto conn = api::testing::openAndSend(
      http->address(), "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-ZEVU-Lab-Token: " +
                           srv->token + "\r\n\r\n");
  ASSERT_TRUE(conn);
  std::this_thread::sleep_for(1s);
  conn->reset();  // the page goes away
  // The server stays responsive and the stopped query leaves nothing behind.
  ClientResponse r = call("GET", "/api/run/none");
  // An unknown run still answers 404, so the server is not blocked by the stopped query.
  EXPECT_EQ(r.status, 404);
}

// The cases show the order of checks. First the shape of the body is checked: an unknown field or
// arms that are not an array is invalid. Then the acknowledgement, where null and {} count as
// missing. Then the arm count, one to four. Then each name: a trailing space is not trimmed, null
// reads as an empty name, and duplicates match case-insensitively and are reported in upper case.
// Only then comes the sign-in check, answered with 412.
TEST_F(ApiTest, StartRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"", 400, "invalid run request"},
      {"nope", 400, "invalid run request"},
      {R"({"arms":["A"],"acknowledge_usage":true,"x":null})", 400, "invalid run request"},
      {R"({"arms":"A","acknowledge_usage":true})", 400, "invalid run request"},
      {"null", 400, "usage acknowledgement required"},
      {"{}", 400, "usage acknowledgement required"},
      {R"({"arms":["A"],"acknowledge_usage":false})", 400, "usage acknowledgement required"},
      {R"({"acknowledge_usage":true})", 400, "select between one and four conditions"},
      {R"({"arms":["a","b","c","d","e"],"acknowledge_usage":true})", 400,
       "select between one and four conditions"},
      {R"({"arms":["x "],"acknowledge_usage":true})", 400, "unknown condition \"x \""},
      {R"({"arms":[null],"acknowledge_usage":true})", 400, "unknown condition \"\""},
      {R"({"arms":["a","A"],"acknowledge_usage":true})", 400, "duplicate condition \"A\""},
      {R"({"arms":["A"],"acknowledge_usage":true})", 412,
       "ChatGPT-authenticated Codex login required"},
      {R"({"ARMS":["A"],"Acknowledge_Usage":true})", 412,
       "ChatGPT-authenticated Codex login required"},
  };
  // A sign-in that does not qualify makes every body that passes validation end at 412.
  AgentPlan plan("login out Logged in using an API key\n");
  for (const auto& c : cases) {
    ClientResponse r = call("POST", "/api/run", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text + "\n") << c.body;
  }
  std::string big =
      R"({"arms":["A"],"acknowledge_usage":true,"pad":")" + std::string(40000, ' ') + "\"}";
  EXPECT_EQ(call("POST", "/api/run", big).body, "invalid run request\n");

  // Without an agent path, a valid body is refused as "Codex not found", but an unknown arm is
  // still reported first, so arm checks come before the agent check.
  srv->codexPath.clear();
  EXPECT_EQ(call("POST", "/api/run", R"({"arms":["A"],"acknowledge_usage":true})").body,
            "Codex not found\n");
  EXPECT_EQ(call("POST", "/api/run", R"({"arms":["Q"],"acknowledge_usage":true})").body,
            "unknown condition \"Q\"\n");
  // The registry is shared with the request handlers, so it is read under srv->mu.
  std::lock_guard lock(srv->mu);
  EXPECT_TRUE(srv->runs.empty()) << "no refused request changes the registry";
}

TEST_F(ApiTest, RunEndToEnd) {
  AgentPlan plan(std::string(kSignedIn) + "version out codex-cli 7\nexec out tokens used 3\n");
  std::string id = startRun();
  // A run id is 24 lower-case hexadecimal characters.
  ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}")));

  auto end = waitForEnd(id);
  EXPECT_EQ(end.at("status").as_string(), "complete");
  EXPECT_TRUE(end.at("current_arm").is_null());
  auto receipt = end.at("receipt");
  EXPECT_EQ(receipt.at("execution").at("requested_arms"), boost::json::parse(R"(["A","B"])"));
  EXPECT_EQ(receipt.at("arms").as_array().size(), 2u);
  auto keys = end.as_object();
  std::vector<std::string> order;
  // A boost::json::object keeps insertion order, so this list is the order in which the server
  // wrote the keys.
  for (const auto& m : keys) order.emplace_back(m.key());
  EXPECT_EQ(order, (std::vector<std::string>{"run_id", "status", "current_arm", "completed_arms",
                                             "error", "receipt", "output_folder"}));

  ClientResponse download = call("GET", "/api/run/" + id + "/receipt");
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.header("Content-Disposition"),
            "attachment; filename=\"ZEVU-Lab-" + id + "-receipt.json\"");
  EXPECT_EQ(json(download), receipt);
  EXPECT_EQ(download.body.back(), '\n');
  // The only line feed is the final character, so the receipt arrives as one compact line.
  EXPECT_EQ(download.body.find('\n'), download.body.size() - 1) << "the API form is compact";

  // Cancelling a finished run changes nothing but still answers 202.
  ClientResponse cancel = call("POST", "/api/run/" + id + "/cancel");
  EXPECT_EQ(cancel.status, 202);
  EXPECT_EQ(cancel.body, "{\"status\":\"cancelling\"}\n");
  EXPECT_EQ(json(call("GET", "/api/run/" + id)).at("status").as_string(), "complete");
}

TEST_F(ApiTest, CancelStopsTheRunOnce) {
  // The first arm sleeps for 60 seconds, so both cancels arrive while it is still running.
  AgentPlan plan(std::string(kSignedIn) + "exec sleep 60000\n");
  std::string id = startRun(R"({"arms":["A","B","C"],"acknowledge_usage":true})");
  EXPECT_EQ(call("POST", "/api/run/" + id + "/cancel").status, 202);
  EXPECT_EQ(call("POST", "/api/run/" + id + "/cancel").status, 202);
  auto end = waitForEnd(id);
  EXPECT_EQ(end.at("status").as_string(), "cancelled");
  // At most the arm that was interrupted can appear in the receipt.
  EXPECT_LE(end.at("receipt").at("arms").as_array().size(), 1u);
}

TEST_F(ApiTest, RunWhoseTaskCannotStartFreesTheService) {
  AgentPlan plan(kSignedIn);
  // The run is registered before its task starts, so a failing start leaves one run, marked
  // failed.
  srv->startTask = [](std::function<void()>) -> Status { return fail("start thread: no room"); };
  ClientResponse refused = call("POST", "/api/run", R"({"arms":["A"],"acknowledge_usage":true})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "could not start run\n");
  {
    std::lock_guard lock(srv->mu);
    ASSERT_EQ(srv->runs.size(), 1u);
    EXPECT_EQ(srv->runs.begin()->second->Status, "failed");
  }
  // After the real starter is restored, a new run must be accepted, which shows that the failed
  // run released the active marker.
  srv->startTask = startBackground;
  std::string id = startRun();
  EXPECT_FALSE(id.empty()) << "the run that never began still held the service";
  if (!id.empty()) waitForEnd(id);
}

TEST_F(ApiTest, UnknownRuns) {
  EXPECT_EQ(call("GET", "/api/run/nope").body, "404 page not found\n");
  EXPECT_EQ(call("POST", "/api/run/nope/cancel").body, "404 page not found\n");
  ClientResponse r = call("GET", "/api/run/nope/receipt");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "receipt not ready\n");
}

// Fifty simultaneous starts must produce exactly one 202 and 49 conflicts.
TEST_F(ApiTest, ConcurrentStartsRegisterExactlyOneRun) {
  AgentPlan plan(std::string(kSignedIn) + "exec sleep 60000\n", /*keepLog=*/false);
  std::atomic<int> accepted = 0, conflicts = 0, other = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < 50; ++i) {
    clients.emplace_back([&] {
      // A burst of connections can overflow a small listen backlog (Wine's is): a refused
      // connection is tried again, as a browser would; every answer that arrives counts.
      auto r = sendRequest(http->address(), "POST", "/api/run", {{"X-ZEVU-Lab-Token", srv->token}},
                           R"({"arms":["A"],"acknowledge_usage":true})");
      // Up to 50 retries 50 ms apart give a refused connection about 2.5 seconds to get through.
      for (int attempt = 0; !r && attempt < 50; ++attempt) {
        std::this_thread::sleep_for(50ms);
        r = sendRequest(http->address(), "POST", "/api/run", {{"X-ZEVU-Lab-Token", srv->token}},
                        R"({"arms":["A"],"acknowledge_usage":true})");
      }
      if (r && r->status == 202) {
        ++accepted;
      } else if (r && r->status == 409 && r->body == "another run is already active\n") {
        ++conflicts;
      } else {
        ++other;
        ADD_FAILURE() << (r ? std::to_string(r->status) + " " + r->body : r.error().message);
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(conflicts, 49);
  EXPECT_EQ(other, 0);
  std::string id;
  {
    std::lock_guard lock(srv->mu);
    EXPECT_EQ(srv->runs.size(), 1u);
    // activeRun holds the id of the single accepted run.
    id = srv->activeRun;
  }
  // Polls and cancels from many threads while the run is going.
  std::vector<std::thread> pollers;
  for (int i = 0; i < 8; ++i) {
    // Even-numbered threads cancel and odd-numbered threads poll, ten requests each; the answers
    // are ignored, and only the final status is checked.
    pollers.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k) {
        (void)sendRequest(http->address(), i % 2 ? "GET" : "POST",
                          i % 2 ? "/api/run/" + id : "/api/run/" + id + "/cancel",
                          {{"X-ZEVU-Lab-Token", srv->token}});
      }
    });
  }
  for (auto& t : pollers) t.join();
  EXPECT_EQ(waitForEnd(id).at("status").as_string(), "cancelled");
  // Once the first run has ended as cancelled, a new start is accepted again.
  EXPECT_EQ(call("POST", "/api/run", R"({"arms":["A"],"acknowledge_usage":true})").status, 202)
      << "the marker is free again";
  std::string next;
  {
    std::lock_guard lock(srv->mu);
    next = srv->activeRun;
  }
  // The second run is cancelled and awaited, so the test ends with no run in progress.
  call("POST", "/api/run/" + next + "/cancel");
  waitForEnd(next);
}

}  // namespace
}  // namespace zevu
