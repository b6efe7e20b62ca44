// The run endpoints through a live server on 127.0.0.1 with the test agent as the agent.
#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "agent/testing/test_agent.h"
#include "api/testing/test_server.h"
#include "platform/testing/process_testing.h"
#include "protocol/constants.h"
#include "startup/testing/server_fixture.h"

namespace zevu {
namespace {

using api::test_support::ClientResponse;
using api::test_support::sendRequest;
using api::test_support::sendRequestThenShutdown;
using test_support::AgentPlan;
using test_support::kSignedIn;
using namespace std::chrono_literals;

using RunHandlersTest = test_support::LiveServiceTest;

TEST_F(RunHandlersTest, StartRefusals) {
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
  AgentPlan plan("login out Logged in using an API key\n");
  for (const auto& c : cases) {
    ClientResponse r = call("POST", "/api/run", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text + "\n") << c.body;
  }
  std::string big =
      R"({"arms":["A"],"acknowledge_usage":true,"pad":")" + std::string(40000, ' ') + "\"}";
  EXPECT_EQ(call("POST", "/api/run", big).body, "invalid run request\n");

  srv->setup.codexPath.clear();
  EXPECT_EQ(call("POST", "/api/run", R"({"arms":["A"],"acknowledge_usage":true})").body,
            "Codex not found\n");
  EXPECT_EQ(call("POST", "/api/run", R"({"arms":["Q"],"acknowledge_usage":true})").body,
            "unknown condition \"Q\"\n");
  EXPECT_TRUE(srv->registry.all().empty()) << "no refused request changes the registry";
}

TEST_F(RunHandlersTest, RunEndToEnd) {
  AgentPlan plan(std::string(kSignedIn) + "version out codex-cli 7\nexec out tokens used 3\n");
  std::string id = startRun(R"({"arms":["b","a"],"acknowledge_usage":true})");
  ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}")));

  auto end = waitForEnd(id);
  EXPECT_EQ(end.at("status").as_string(), "complete");
  EXPECT_TRUE(end.at("current_arm").is_null());
  auto receipt = end.at("receipt");
  EXPECT_EQ(receipt.at("execution").at("requested_arms"), boost::json::parse(R"(["A","B"])"));
  EXPECT_EQ(receipt.at("arms").as_array().size(), 2u);
  auto keys = end.as_object();
  std::vector<std::string> order;
  for (const auto& m : keys) order.emplace_back(m.key());
  EXPECT_EQ(order, (std::vector<std::string>{"run_id", "status", "current_arm", "completed_arms",
                                             "error", "receipt", "output_folder"}));

  ClientResponse download = call("GET", "/api/run/" + id + "/receipt");
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.header("Content-Disposition"),
            "attachment; filename=\"ZEVU-Lab-" + id + "-receipt.json\"");
  EXPECT_EQ(json(download), receipt);
  EXPECT_EQ(download.body.back(), '\n');
  EXPECT_EQ(download.body.find('\n'), download.body.size() - 1) << "the API form is compact";

  // Cancelling a finished run changes nothing but still answers 202.
  ClientResponse cancel = call("POST", "/api/run/" + id + "/cancel");
  EXPECT_EQ(cancel.status, 202);
  EXPECT_EQ(cancel.body, "{\"status\":\"cancelling\"}\n");
  EXPECT_EQ(json(call("GET", "/api/run/" + id)).at("status").as_string(), "complete");
}

// A start whose client shuts down its sending side once the request is sent is accepted as any
// other: the checks of the agent before the start run to their end. The version check is slow,
// so the end of input arrives while it runs.
TEST_F(RunHandlersTest, HalfClosedStartIsAccepted) {
  AgentPlan plan(std::string(kSignedIn) + "version sleep 300\nversion out codex-cli 7\n");
  auto r = sendRequestThenShutdown(http->address(), "POST", "/api/run",
                                   {{"X-ZEVU-Lab-Token", srv->token}},
                                   R"({"arms":["A"],"acknowledge_usage":true})");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->status, 202) << r->body;
  std::string id(json(*r).at("run_id").as_string());
  EXPECT_EQ(waitForEnd(id).at("status").as_string(), "complete");
}

TEST_F(RunHandlersTest, CancelStopsTheRunOnce) {
  AgentPlan plan(std::string(kSignedIn) + "exec sleep 60000\n");
  std::string id = startRun(R"({"arms":["A","B","C"],"acknowledge_usage":true})");
  EXPECT_EQ(call("POST", "/api/run/" + id + "/cancel").status, 202);
  EXPECT_EQ(call("POST", "/api/run/" + id + "/cancel").status, 202);
  auto end = waitForEnd(id);
  EXPECT_EQ(end.at("status").as_string(), "cancelled");
  EXPECT_LE(end.at("receipt").at("arms").as_array().size(), 1u);
}

#ifndef _WIN32
// The cancel route runs on the I/O thread. The arm's agent has exited and its process group is
// still ending (held by the platform's test seam for as long as the test likes, as a group
// slow to end after SIGKILL holds it for seconds): the cancel must answer and a poll must go on
// being answered meanwhile, so both come back while the group is still held, well within the
// bound, and the run ends cancelled once the group has ended.
TEST_F(RunHandlersTest, CancelAnswersWhileTheAgentsGroupIsEnding) {
  AgentPlan plan(std::string(kSignedIn) + "exec out tokens used 3\n");
  test_support::GroupEndHold hold("exec");
  std::string id = startRun();
  EXPECT_TRUE(hold.waitReached(std::chrono::seconds(30)));
  auto answers = std::async(std::launch::async, [&] {
    ClientResponse cancel = call("POST", "/api/run/" + id + "/cancel");
    return std::pair(cancel, call("GET", "/api/run/" + id));
  });
  EXPECT_EQ(answers.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the cancel or the poll waited for the agent's group to end";
  // Released whatever happened above, so that the run ends before the service does.
  hold.release();
  auto [cancel, poll] = answers.get();
  EXPECT_EQ(cancel.status, 202);
  EXPECT_EQ(json(poll).at("status").as_string(), "cancelling");
  EXPECT_EQ(waitForEnd(id).at("status").as_string(), "cancelled");
}
#endif

TEST_F(RunHandlersTest, RunWhoseTaskCannotStartFreesTheService) {
  AgentPlan plan(kSignedIn);
  srv->registry.startTask = [](std::function<void()>) -> Status {
    return fail("start thread: no room");
  };
  ClientResponse refused = call("POST", "/api/run", R"({"arms":["A"],"acknowledge_usage":true})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "could not start run\n");
  {
    auto runs = srv->registry.all();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].Status, "failed");
  }
  srv->registry.startTask = startBackground;
  std::string id = startRun();
  EXPECT_FALSE(id.empty()) << "the run that never began still held the service";
  if (!id.empty()) waitForEnd(id);
}

TEST_F(RunHandlersTest, UnknownRuns) {
  EXPECT_EQ(call("GET", "/api/run/nope").body, "404 page not found\n");
  EXPECT_EQ(call("POST", "/api/run/nope/cancel").body, "404 page not found\n");
  ClientResponse r = call("GET", "/api/run/nope/receipt");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "receipt not ready\n");
}

TEST_F(RunHandlersTest, ConcurrentStartsRegisterExactlyOneRun) {
  AgentPlan plan(std::string(kSignedIn) + "exec sleep 60000\n", /*keepLog=*/false);
  std::atomic<int> accepted = 0, conflicts = 0, other = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < 50; ++i) {
    clients.emplace_back([&] {
      // A burst of connections can overflow a small listen backlog (Wine's is): a refused
      // connection is tried again, as a browser would; every answer that arrives counts.
      auto r = sendRequest(http->address(), "POST", "/api/run", {{"X-ZEVU-Lab-Token", srv->token}},
                           R"({"arms":["A"],"acknowledge_usage":true})");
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
  EXPECT_EQ(srv->registry.all().size(), 1u);
  std::string id = srv->registry.activeRun();
  // Polls and cancels from many threads while the run is going.
  std::vector<std::thread> pollers;
  for (int i = 0; i < 8; ++i) {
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
  EXPECT_EQ(call("POST", "/api/run", R"({"arms":["A"],"acknowledge_usage":true})").status, 202)
      << "the marker is free again";
  std::string next = srv->registry.activeRun();
  call("POST", "/api/run/" + next + "/cancel");
  waitForEnd(next);
}

}  // namespace
}  // namespace zevu
