#include "api/handler_placement.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "api/guards.h"
#include "api/handler_tree.h"
#include "api/router.h"
#include "api/testing/test_server.h"
#include "api/testing/web_root.h"

namespace zevu::api {
namespace {

using test_support::echo;
using test_support::sendRequest;
using namespace std::chrono_literals;

// Where runsOn() lets a request through, as runAs() runs it on each place, and outside it.
TEST(HandlerPlacement, RunAsTurnsBackWhatAsksForACostlierPlace) {
  const Execution places[] = {Execution::ioThread, Execution::pool, Execution::ownThread};
  for (Execution asks : places) {
    int ran = 0;
    Handler handler = runsOn(asks, [&](const Request&, Response& response) {
      ++ran;
      response.body = "ran";
    });
    for (Execution place : places) {
      ran = 0;
      Response response;
      auto moveTo = runAs(place, handler, Request(), response);
      const bool fits = asks <= place;
      EXPECT_EQ(ran, fits ? 1 : 0) << int(asks) << " on " << int(place);
      EXPECT_EQ(moveTo, fits ? std::nullopt : std::optional(asks))
          << int(asks) << " on " << int(place);
      EXPECT_EQ(response.body, fits ? "ran" : "") << int(asks) << " on " << int(place);
    }
    // A thread the server did not set up runs everything.
    ran = 0;
    Response response;
    handler(Request(), response);
    EXPECT_EQ(ran, 1) << int(asks);
  }

  Handler plain = [](const Request&, Response&) {};
  EXPECT_FALSE(hasRouteExecution(plain));
  EXPECT_TRUE(hasRouteExecution(withRouteExecution(plain)));
  Handler rewrapped = [inner = withRouteExecution(plain)](
                          const Request& request, Response& response) { inner(request, response); };
  EXPECT_FALSE(hasRouteExecution(rewrapped)) << "wrapping the result again hides the mark";
}

TEST(HandlerPlacement, AThrowingHandlerAnswers500WithTheSecurityHeaders) {
  // The headers every answer to a loopback request carries, as the guard sets them.
  Request loopback;
  loopback.host = "127.0.0.1";
  Response ordinary;
  securityHeaders([](const Request&, Response&) {})(loopback, ordinary);
  ASSERT_FALSE(ordinary.headers.empty());

  struct Case {
    std::string name;
    Handler handler;
  } cases[] = {
      {"standard exception",
       [](const Request&, Response&) { throw std::runtime_error("handler failed"); }},
      {"after a partial answer",
       [](const Request&, Response& response) {
         response.status = 206;
         response.set("Content-Range", "bytes 0-1/10");
         response.set("Location", "/elsewhere");
         response.body = "half";
         throw std::runtime_error("handler failed");
       }},
      {"not a standard exception", [](const Request&, Response&) { throw 42; }},
  };
  for (const auto& c : cases) {
    test_support::TestServer server(securityHeaders(c.handler));
    auto r = sendRequest(server.address(), "GET", "/");
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->status, 500) << c.name;
    EXPECT_EQ(r->body, "500 Internal Server Error\n") << c.name;
    for (const auto& [name, value] : ordinary.headers) {
      EXPECT_EQ(r->header(name), value) << c.name << ": " << name;
    }
    EXPECT_FALSE(r->has("Content-Range")) << c.name;
    EXPECT_FALSE(r->has("Location")) << c.name;
    // The server goes on serving after a handler failed.
    auto again = sendRequest(server.address(), "GET", "/");
    ASSERT_TRUE(again.has_value()) << c.name;
    EXPECT_EQ(again->status, 500) << c.name;
  }
}

// Where each route of the service's own tree runs, as seen from the handlers: the registry's
// answers all on one thread (the I/O thread), the history and the comparisons on at most
// kPoolThreads others, and what asks the agent on none of those.
TEST(HandlerPlacement, RunsEachRouteWhereTheTreeDeclaresIt) {
  std::mutex mu;
  std::map<std::string, std::thread::id> seen;
  auto recording = [&](std::string name) -> Handler {
    return [&, name](const Request&, Response& response) {
      std::lock_guard lock(mu);
      seen[name] = std::this_thread::get_id();
      response.body = name;
    };
  };
  test_support::WebRoot web;
  web.write("index.html", "page");
  HandlerTreeConfig config;
  config.token = std::string(64, 'a');
  config.webRoot = web.path();
  config.status = recording("status");
  config.startRun = recording("startRun");
  config.getRun = recording("getRun");
  config.cancelRun = recording("cancelRun");
  config.receipt = recording("receipt");
  config.startStudy = recording("startStudy");
  config.getStudy = recording("getStudy");
  config.cancelStudy = recording("cancelStudy");
  config.resumeStudy = recording("resumeStudy");
  config.history = recording("history");
  config.historyReceipt = recording("historyReceipt");
  config.armView = recording("armView");
  config.armLog = recording("armLog");
  config.armLogSearch = recording("armLogSearch");
  config.compareStudy = recording("compareStudy");
  config.compareRuns = recording("compareRuns");
  config.planStudy = recording("planStudy");
  config.planRuns = recording("planRuns");
  auto tree = buildHandlerTree(std::move(config));
  ASSERT_TRUE(tree.has_value());
  test_support::TestServer server(*tree);

  struct Case {
    const char* name;
    const char* method;
    const char* target;
    Execution place;
  } cases[] = {
      {"getRun", "GET", "/api/run/r1", Execution::ioThread},
      {"cancelRun", "POST", "/api/run/r1/cancel", Execution::ioThread},
      {"receipt", "GET", "/api/run/r1/receipt", Execution::ioThread},
      {"cancelStudy", "POST", "/api/study/s1/cancel", Execution::ioThread},
      // A study of an earlier start is read from its folder.
      {"getStudy", "GET", "/api/study/s1", Execution::pool},
      {"history", "GET", "/api/history", Execution::pool},
      {"historyReceipt", "GET", "/api/history/run/r1/receipt", Execution::pool},
      // A log of hundreds of megabytes is sent or searched without holding up a poll.
      {"armView", "GET", "/api/history/run/r1/arm/A", Execution::pool},
      {"armLog", "GET", "/api/history/run/r1/arm/A/log", Execution::pool},
      {"armLogSearch", "GET", "/api/history/run/r1/arm/A/log/search?q=x", Execution::pool},
      {"compareStudy", "GET", "/api/compare?study=s1", Execution::pool},
      {"compareRuns", "POST", "/api/compare", Execution::pool},
      {"planStudy", "GET", "/api/plan?study=s1&difference=1", Execution::pool},
      {"planRuns", "POST", "/api/plan", Execution::pool},
      {"status", "GET", "/api/status", Execution::ownThread},
      {"startRun", "POST", "/api/run", Execution::ownThread},
      {"startStudy", "POST", "/api/study", Execution::ownThread},
      {"resumeStudy", "POST", "/api/study/s1/resume", Execution::ownThread},
  };
  std::map<Execution, std::set<std::thread::id>> places;
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      auto r = sendRequest(server.address(), c.method, c.target,
                           {{"X-ZEVU-Lab-Token", std::string(64, 'a')}});
      ASSERT_TRUE(r.has_value()) << c.name;
      ASSERT_EQ(r->body, c.name);
      std::lock_guard lock(mu);
      places[c.place].insert(seen[c.name]);
    }
  }
  ASSERT_EQ(places[Execution::ioThread].size(), 1u) << "the I/O thread alone";
  std::thread::id io = *places[Execution::ioThread].begin();
  EXPECT_NE(io, std::this_thread::get_id());
  EXPECT_LE(places[Execution::pool].size(), kPoolThreads);
  EXPECT_FALSE(places[Execution::pool].contains(io));
  for (std::thread::id own : places[Execution::ownThread]) {
    EXPECT_NE(own, io);
    EXPECT_FALSE(places[Execution::pool].contains(own)) << "a pool thread waited on the agent";
  }
  // The page is served without a thread start too: it needs nothing from the pool.
  auto page = sendRequest(server.address(), "GET", "/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->body, "page");
}

// Requests that wait (on the agent, or on a busy pool) hold up none that answer at once, and
// the peer going away still cancels a request that waits on the pool.
TEST(HandlerPlacement, WaitingRequestsHoldUpNoInlineAnswer) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int waiting = 0;
  auto waitForRelease = [&](const Request& request, Response& response) {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    // A cancelled context notifies no one here; look again now and then.
    while (!release && !request.ctx->done()) cv.wait_for(lock, 10ms);
    response.body = request.ctx->done() ? "cancelled" : "released";
  };
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->handle("GET /agent", runsOn(Execution::ownThread, waitForRelease)));
  ASSERT_TRUE(router->handle("GET /files", runsOn(Execution::pool, waitForRelease)));
  ASSERT_TRUE(router->handle("GET /poll", runsOn(Execution::ioThread, echo)));
  test_support::TestServer server(withRouteExecution(
      [router](const Request& request, Response& response) { router->serve(request, response); }));

  // One waits on the agent and every pool thread is taken, with one more request queued behind.
  std::vector<std::unique_ptr<test_support::OpenConnection>> held;
  for (const char* target : {"/agent", "/files", "/files", "/files"}) {
    auto connection = test_support::openAndSend(
        server.address(),
        "GET " + std::string(target) + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(connection.has_value());
    held.push_back(std::move(*connection));
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting == 1 + static_cast<int>(kPoolThreads); });
  }
  for (int i = 0; i < 20; ++i) {
    auto r = sendRequest(server.address(), "GET", "/poll");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
  }
  // A pool request whose peer goes away is cancelled.
  held[1]->reset();
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting == 2 + static_cast<int>(kPoolThreads); });
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (std::size_t i : {0u, 2u, 3u}) {
    auto got = held[i]->readToEnd(2s);
    EXPECT_NE(got.bytes.find("\r\n\r\nreleased"), std::string::npos) << i << ": " << got.bytes;
  }
}

}  // namespace
}  // namespace zevu::api
