/*
 * Exercises the loopback HTTP server end to end. Most tests start a test_support::TestServer
 * around a handler, talk to it with sendRequest, sendRaw or a held open connection, and check the
 * status line, the bytes and whether the connection closed. A few call makeRequest directly to see
 * how a target is split and which ones are refused. A few drive listen() and serve() by hand to
 * reach accept failures, close before serve, and address forms. Tests that hold a handler running
 * share a mutex, a condition variable and flags with it: the test waits until the handler has
 * started before acting, and releases it at the end so the server can stop.
 */
#include "api/http_server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "api/guards.h"
#include "api/handler_tree.h"
#include "api/responses.h"
#include "api/router.h"
#include "api/testing/test_server.h"
#include "api/testing/web_root.h"

namespace zevu::api {
namespace {

using test_support::sendRaw;
using test_support::sendRequest;
using namespace std::chrono_literals;

// Echoes what the server handed the handler, one field per line.
void echo(const Request& request, Response& response) {
  // Each field ends in a newline, so a test can match a prefix such as GET\n/one\n inside a raw
  // stream; the header is looked up as x-probe while the client sends X-Probe, so a match shows
  // names are compared regardless of case.
  response.set("Content-Type", "text/plain");
  response.body = request.method + "\n" + request.path + "\n" + request.rawQuery + "\n" +
                  request.host + "\n" + std::string(request.header("x-probe")) + "\n" +
                  request.body;
}

TEST(HttpServer, HandsTheRequestOver) {
  test_support::TestServer server(echo);
  // The path goes out escaped and the query holds %41; the expected body shows the path decoded to
  // /a b/c while rawQuery keeps %41 and the bare y untouched.
  auto r = sendRequest(server.address(), "POST", "/a%20b/c?x=%41&y", {{"X-Probe", "p1"}}, "body");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "POST\n/a b/c\nx=%41&y\n127.0.0.1\np1\nbody");
  // The declared length must equal the byte count of the six joined fields, not a value the
  // handler set.
  EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
}

// What handlers read of the target, in each form a client may send it.
TEST(HttpServer, MakeRequestSplitsTheTarget) {
  // Each row gives the target as sent, then the expected host, raw path, decoded path and raw
  // query; the Host header is always h, so the absolute-form rows show the target's authority
  // taking the place of the header.
  struct Case {
    std::string target;
    std::string host;
    std::string rawPath;
    std::string path;
    std::string rawQuery;
  } cases[] = {
      {"/a%20b/c?x=%41&y", "h", "/a%20b/c", "/a b/c", "x=%41&y"},
      {"/p?a?b", "h", "/p", "/p", "a?b"},
      {"/?", "h", "/", "/", ""},
      {"/%2F%2e", "h", "/%2F%2e", "//.", ""},
      {"http://127.0.0.1:8080/x?y=1", "127.0.0.1:8080", "/x", "/x", "y=1"},
      {"http://[::1]:80", "[::1]:80", "/", "/", ""},
      {"http://a?q", "a", "/", "/", "q"},
  };
  for (const auto& c : cases) {
    auto request = makeRequest("GET", c.target, {{"Host", "h"}}, "");
    ASSERT_TRUE(request.has_value()) << c.target;
    EXPECT_EQ(request->target, c.target);
    EXPECT_EQ(request->host, c.host) << c.target;
    EXPECT_EQ(request->rawPath, c.rawPath) << c.target;
    EXPECT_EQ(request->path, c.path) << c.target;
    EXPECT_EQ(request->rawQuery, c.rawQuery) << c.target;
  }
}

// The vector holds X-A and x-a, differing only in case, and a lowercase host header.
TEST(HttpServer, MakeRequestKeepsHeadersAndBody) {
  std::vector<Header> headers = {{"host", "h:1"}, {"X-A", "1"}, {"x-a", "2"}};
  auto request = makeRequest("POST", "/", headers, "body");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->host, "h:1");
  // The headers come back as given, in order and with both spellings, while header() returns the
  // first match, 1.
  EXPECT_EQ(request->headers, headers);
  EXPECT_EQ(request->header("x-a"), "1");
  EXPECT_EQ(request->body, "body");
}

// Only the two-Host case carries extra text in its message; the other rows fail with the bare 400
// line.
TEST(HttpServer, MakeRequestRefuses) {
  // Refused: two Host headers even with equal values, targets that are neither origin nor absolute
  // form (*, a/b, ://a/b), a non-hex escape %zz and an escape cut short %2.
  const std::vector<Header> oneHost = {{"Host", "h"}};
  struct Case {
    std::string target;
    std::vector<Header> headers;
    std::string answer;
  } cases[] = {
      {"/", {{"Host", "a"}, {"host", "a"}}, "400 Bad Request: too many Host headers"},
      {"*", oneHost, "400 Bad Request"},
      {"a/b", oneHost, "400 Bad Request"},
      {"://a/b", oneHost, "400 Bad Request"},
      {"/a%zz", oneHost, "400 Bad Request"},
      {"/a%2", oneHost, "400 Bad Request"},
  };
  for (const auto& c : cases) {
    auto request = makeRequest("GET", c.target, c.headers, "");
    ASSERT_FALSE(request.has_value()) << c.target;
    EXPECT_EQ(request.error().message, c.answer) << c.target;
    EXPECT_EQ(request.error().kind, ErrorKind::invalidRequest) << c.target;
  }
}

// Three requests arrive in one write; the third carries Connection: close, so the connection ends
// after its answer and the whole stream can be read.
TEST(HttpServer, KeepsConnectionsAliveAndAnswersPipelinedRequests) {
  test_support::TestServer server(echo);
  auto raw = sendRaw(server.address(),
                     "GET /one HTTP/1.1\r\nHost: h\r\n\r\n"
                     "HEAD /two HTTP/1.1\r\nHost: h\r\n\r\n"
                     "GET /three HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(raw.has_value());
  EXPECT_NE(raw->find("GET\n/one\n"), std::string::npos) << *raw;
  // The echo handler sets a body for HEAD too, so its absence shows the server drops the body of a
  // HEAD answer.
  EXPECT_EQ(raw->find("HEAD\n/two"), std::string::npos) << "a HEAD answer has no body";
  EXPECT_NE(raw->find("GET\n/three\n"), std::string::npos) << *raw;
}

TEST(HttpServer, RefusesBadRequests) {
  test_support::TestServer server(echo);
  // A single header line whose value alone is kMaxHeaderBytes long pushes the header past its
  // limit: 431.
  std::string longHeader =
      "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n";
  // The body is declared one byte over kMaxBodyBytes and never sent, so the 413 comes from the
  // header alone.
  std::string bigBody =
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(kMaxBodyBytes + 1) +
      "\r\n\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    std::string statusLine;
  } cases[] = {
      {"oversized header", longHeader, "HTTP/1.1 431 "},
      {"oversized body", bigBody, "HTTP/1.1 413 "},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 "},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 "},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 "},
      {"bad length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400 "},
      {"star target", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    auto raw = sendRaw(server.address(), c.bytes);
    ASSERT_TRUE(raw.has_value()) << c.name;
    EXPECT_TRUE(raw->starts_with(c.statusLine)) << c.name << ": " << raw->substr(0, 60);
    // Every refusal also ends the connection, so no later bytes on it are read as a new request.
    EXPECT_NE(raw->find("Connection: close"), std::string::npos) << c.name;
  }
  // The server still serves after all of that.
  auto r = sendRequest(server.address(), "GET", "/");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

// A handler that throws must still be answered, with none of its partial answer leaking out.
TEST(HttpServer, AThrowingHandlerAnswers500WithTheSecurityHeaders) {
  // The headers every answer to a loopback request carries, as the guard sets them.
  Request loopback;
  loopback.host = "127.0.0.1";
  Response ordinary;
  securityHeaders([](const Request&, Response&) {})(loopback, ordinary);
  // Without at least one header the loop below would check nothing.
  ASSERT_FALSE(ordinary.headers.empty());

  // Cases: a standard exception, one thrown after status 206, Content-Range, Location and a body
  // were set, and a thrown int that is no std::exception.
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
    // The 500 body is the fixed text; the partial answer's status, body and headers are dropped.
    EXPECT_EQ(r->body, "500 Internal Server Error\n") << c.name;
    // Each header the guard puts on an ordinary answer must appear on the 500 with the same value.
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

TEST(HttpServer, PausesAfterAFailedAccept) {
  auto listener = listen("127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  Listener& l = **listener;
  std::string address = l.boundAddress();
  // The destructor closes the listener before joining, so serve() returns and the join ends even
  // when an ASSERT leaves the test early; joining first would wait forever.
  struct Serving {
    Listener& listener;
    std::thread thread;
    ~Serving() {
      listener.close();
      thread.join();
    }
  } serving{l, std::thread([&] { EXPECT_TRUE(serve(l, echo).has_value()); })};

  // From here every accept fails at once.
  l.failAcceptsForTesting(true);
  // A connection wakes the waiting accept; from then on every accept fails.
  auto waiting = test_support::openAndSend(address, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(waiting.has_value());
  auto start = std::chrono::steady_clock::now();
  // Polls for up to five seconds until the first failure is counted.
  while (l.failedAccepts() == 0 && std::chrono::steady_clock::now() - start < 5s) {
    std::this_thread::sleep_for(10ms);
  }
  // The count starts at the first failure, so the whole second that follows is spent retrying.
  std::uint64_t first = l.failedAccepts();
  std::this_thread::sleep_for(1s);
  std::uint64_t failed = l.failedAccepts() - first;
  EXPECT_GE(failed, 2u) << "accepting is retried";
  // kAcceptRetryPause allows about ten retries a second; retrying at once, thousands.
  EXPECT_LE(failed, 30u);

  // With failing turned off, a new connection must be accepted and answered.
  l.failAcceptsForTesting(false);
  auto r = sendRequest(address, "GET", "/after");
  ASSERT_TRUE(r.has_value()) << "the server accepts again once accepting works";
  EXPECT_EQ(r->status, 200);
}

// The handler answers with the number of body bytes it got, so a body of exactly kMaxBodyBytes
// passing while kMaxBodyBytes + 1 gets 413 puts the limit at greater-than.
TEST(HttpServer, BodyUpToTheLimitPasses) {
  test_support::TestServer server([](const Request& request, Response& response) {
    response.body = std::to_string(request.body.size());
  });
  auto r = sendRequest(server.address(), "POST", "/", {}, std::string(kMaxBodyBytes, 'x'));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, std::to_string(kMaxBodyBytes));
}

TEST(HttpServer, PeerResetCancelsTheRequestContext) {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  std::atomic<bool> cancelled = false;
  // The handler marks that it started, then blocks on its context; only a cancelled context lets
  // it return and set cancelled.
  test_support::TestServer server([&](const Request& request, Response& response) {
    {
      std::lock_guard lock(mu);
      started = true;
    }
    cv.notify_all();
    request.ctx->wait();
    cancelled = true;
  });
  auto connection =
      test_support::openAndSend(server.address(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(connection.has_value());
  {
    // Waiting for started makes the reset hit a running request, not one still being read.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  (*connection)->reset();
  // The handler can only return once its context is done; the server's stop waits for it.
  while (!cancelled) std::this_thread::yield();
  // Reaching this line means the reset cancelled the context; the test has no time limit of its
  // own, so a missing cancel shows as a hang.
  SUCCEED();
}

// A client that shuts down its sending side once its request is whole still waits for the
// answer: the request runs to its end uncancelled, the answer comes, and then the connection
// closes.
TEST(HttpServer, HalfClosedRequestIsAnsweredWhole) {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool release = false;
  test_support::TestServer server([&](const Request& request, Response& response) {
    // /ping returns at once with an empty 200; it only marks that the server has read on.
    if (request.path == "/ping") return;
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    // A cancelled context notifies no one here; look again now and then.
    while (!release && !request.ctx->done()) cv.wait_for(lock, 10ms);
    response.body = request.ctx->done() ? "cancelled" : "released";
  });
  // Content-Length: 0 makes the request whole before the sending side is shut.
  auto connection = test_support::openAndSend(
      server.address(), "GET /wait HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(connection.has_value());
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  // Only the client's sending side closes; it can still read the answer.
  ASSERT_TRUE((*connection)->shutdownSending());
  // The end of input reached the server before this later connection's request was answered.
  ASSERT_TRUE(sendRequest(server.address(), "GET", "/ping").has_value());
  {
    std::lock_guard lock(mu);
    // Releasing by flag rather than by cancel lets the body tell the two apart: released here,
    // cancelled if the half-close had cancelled the context.
    release = true;
  }
  cv.notify_all();
  auto got = (*connection)->readToEnd(10s);
  // The answer is whole, carries Connection: close, ends with the handler's body, and the server
  // then closes.
  EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << got.bytes;
  EXPECT_NE(got.bytes.find("\r\nConnection: close\r\n"), std::string::npos) << got.bytes;
  EXPECT_TRUE(got.bytes.ends_with("\r\n\r\nreleased")) << got.bytes;
  EXPECT_TRUE(got.closed) << "no keep-alive after the peer's half-close";
}

TEST(HttpServer, ContextEndsWithTheRequest) {
  // Keeps the handler's context past the request so its state can be read once the answer has
  // arrived.
  ContextPtr seen;
  std::mutex mu;
  test_support::TestServer server([&](const Request& request, Response& response) {
    std::lock_guard lock(mu);
    seen = request.ctx;
    EXPECT_FALSE(request.ctx->done());
  });
  ASSERT_TRUE(sendRequest(server.address(), "GET", "/").has_value());
  // Taking the same mutex orders this read after the handler's write to seen.
  std::lock_guard lock(mu);
  ASSERT_TRUE(seen);
  // Not done inside the handler, done once the request has been answered.
  EXPECT_TRUE(seen->done());
}

// Where each route of the service's own tree runs, as seen from the handlers: the registry's
// answers all on one thread (the I/O thread), the history and the comparisons on at most
// kPoolThreads others, and what asks the agent on none of those.
TEST(HttpServer, RunsEachRouteWhereTheTreeDeclaresIt) {
  std::mutex mu;
  std::map<std::string, std::thread::id> seen;
  // Each recording handler stores the thread it ran on under its name and answers with that name,
  // so the test can check both which route was hit and where it ran.
  auto recording = [&](std::string name) -> Handler {
    return [&, name](const Request&, Response& response) {
      std::lock_guard lock(mu);
      seen[name] = std::this_thread::get_id();
      response.body = name;
    };
  };
  // The web root holds index.html so that / has a page to serve at the end.
  test_support::WebRoot web;
  web.write("index.html", "page");
  HandlerTreeConfig config;
  // The same 64-character token is sent in the X-ZEVU-Lab-Token header with each request below.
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
  // Three rounds give twelve samples of the four I/O-thread routes, so one id across all of them
  // means a single thread, and give pool routes room to spread.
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
  // Every ioThread route must have run on one and the same thread.
  ASSERT_EQ(places[Execution::ioThread].size(), 1u) << "the I/O thread alone";
  std::thread::id io = *places[Execution::ioThread].begin();
  EXPECT_NE(io, std::this_thread::get_id());
  // Pool routes use at most kPoolThreads distinct threads, none of them the I/O thread.
  EXPECT_LE(places[Execution::pool].size(), kPoolThreads);
  EXPECT_FALSE(places[Execution::pool].contains(io));
  // Each ownThread route ran neither on the I/O thread nor on a pool thread; distinct threads
  // among them are not required.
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
TEST(HttpServer, WaitingRequestsHoldUpNoInlineAnswer) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int waiting = 0;
  // Counts each handler that starts waiting and wakes the test; the flag or a done context ends
  // the wait.
  auto waitForRelease = [&](const Request& request, Response& response) {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    // A cancelled context notifies no one here; look again now and then.
    while (!release && !request.ctx->done()) cv.wait_for(lock, 10ms);
    response.body = request.ctx->done() ? "cancelled" : "released";
  };
  auto router = std::make_shared<Router>();
  // Routes placed by runsOn take effect only through withRouteExecution, which wraps the router
  // below.
  ASSERT_TRUE(router->handle("GET /agent", runsOn(Execution::ownThread, waitForRelease)));
  ASSERT_TRUE(router->handle("GET /files", runsOn(Execution::pool, waitForRelease)));
  ASSERT_TRUE(router->handle("GET /poll", runsOn(Execution::ioThread, echo)));
  test_support::TestServer server(withRouteExecution(
      [router](const Request& request, Response& response) { router->serve(request, response); }));

  // One waits on the agent and every pool thread is taken, with one more request queued behind.
  std::vector<std::unique_ptr<test_support::OpenConnection>> held;
  // One request waits on its own thread and three on the pool; each sends Connection: close so its
  // answer ends its connection.
  for (const char* target : {"/agent", "/files", "/files", "/files"}) {
    auto connection = test_support::openAndSend(
        server.address(),
        "GET " + std::string(target) + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(connection.has_value());
    held.push_back(std::move(*connection));
  }
  {
    std::unique_lock lock(mu);
    // Goes on once the agent request and kPoolThreads pool requests are all inside the handler;
    // any further /files request stays queued.
    cv.wait(lock, [&] { return waiting == 1 + static_cast<int>(kPoolThreads); });
  }
  // Twenty polls run on the I/O thread and are each answered while all those handlers wait.
  for (int i = 0; i < 20; ++i) {
    auto r = sendRequest(server.address(), "GET", "/poll");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
  }
  // A pool request whose peer goes away is cancelled.
  held[1]->reset();
  {
    std::unique_lock lock(mu);
    // Goes on only once one more handler has started waiting, after the reset of held[1].
    cv.wait(lock, [&] { return waiting == 2 + static_cast<int>(kPoolThreads); });
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // held[1] was reset and is not read; the other three get their released answers.
  for (std::size_t i : {0u, 2u, 3u}) {
    auto got = held[i]->readToEnd(2s);
    EXPECT_NE(got.bytes.find("\r\n\r\nreleased"), std::string::npos) << i << ": " << got.bytes;
  }
}

// What a local process may send to hold the server's memory, descriptors or time, each case
// on a fresh connection: the server answers or not as said, and always ends the connection.
TEST(HttpServer, EndsConnectionsThatOverstepTheirBounds) {
  // All four phases are cut to 300 ms so the cases that end by time finish quickly.
  ServerLimits limits;
  limits.headerTimeout = 300ms;
  limits.idleTimeout = 300ms;
  limits.bodyTimeout = 300ms;
  limits.writeTimeout = 300ms;
  test_support::TestServer server(echo, "127.0.0.1:0", limits);

  const std::string post = "POST / HTTP/1.1\r\nHost: h\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  // Each chunk carries one data byte but about 8000 bytes of extension, repeated until the total
  // passes kMaxBodyBytes by 64 KiB, so extension bytes are counted against the body limit.
  std::string manyExtensions = chunked;
  while (manyExtensions.size() < kMaxBodyBytes + 64 * 1024) {
    manyExtensions += "1;e=" + std::string(8000, 'x') + "\r\nx\r\n";
  }
  manyExtensions += "0\r\n\r\n";
  // Each line well within the header's size, the header and the trailer together past it.
  const std::string padding = "X-Pad: " + std::string(kMaxHeaderBytes / 2, 'p') + "\r\n";
  std::string bigTrailer = post + padding + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n";
  for (int i = 0; i < 10; ++i)
    bigTrailer += "X-T" + std::to_string(i) + ": " + std::string(1000, 't') + "\r\n";
  bigTrailer += "\r\n";
  // Appended behind refused requests; if the server read on after a refusal it would answer
  // /smuggled.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";

  // Rows with an empty statusLine must end with no bytes at all, and not before their phase's time
  // limit; the idle row is answered 200 and then closed after the idle limit.
  struct Case {
    std::string name;
    std::string bytes;
    std::string statusLine;  // the answer's first line starts so; empty: no answer at all
    std::chrono::milliseconds notBefore{0};  // the earliest the connection may end
  } cases[] = {
      {"chunk extension without end", chunked + "1;" + std::string(64 * 1024, 'e'),
       "HTTP/1.1 413 "},
      {"trailer without end", chunked + "0\r\nX-T: " + std::string(64 * 1024, 't'),
       "HTTP/1.1 413 "},
      {"extensions past the body's size", manyExtensions, "HTTP/1.1 413 "},
      {"trailer past the header's size", bigTrailer, "HTTP/1.1 431 "},
      {"folded trailer", chunked + "1\r\nx\r\n0\r\nX-T: a\r\n b\r\n\r\n", "HTTP/1.1 400 "},
      {"gzip", post + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, "HTTP/1.1 501 "},
      {"chunked then gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + smuggled,
       "HTTP/1.1 501 "},
      {"gzip then chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 501 "},
      {"codings on two lines",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 501 "},
      {"identity", post + "Transfer-Encoding: identity\r\n\r\n" + smuggled, "HTTP/1.1 501 "},
      {"length then chunked",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 400 "},
      {"chunked then length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 400 "},
      {"gzip and length", post + "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n" + smuggled,
       "HTTP/1.1 400 "},
      {"folded Host", "GET / HTTP/1.1\r\nHost:\r\n 127.0.0.1\r\n\r\n", "HTTP/1.1 400 "},
      {"folded header", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\r\n\tb\r\n\r\n", "HTTP/1.1 400 "},
      {"body that never comes", post + "Content-Length: 1000\r\n\r\n", "", limits.bodyTimeout},
      {"chunked body cut short", chunked + "5\r\nab", "", limits.bodyTimeout},
      {"header that never ends", "GET / HTTP/1.1\r\nHost: h\r\n", "", limits.headerTimeout},
      {"idle after an answer", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 ",
       limits.idleTimeout},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto connection = test_support::openAndSend(server.address(), c.bytes);
    ASSERT_TRUE(connection.has_value()) << c.name;
    // Ten seconds is far above every 300 ms limit, so a connection still open by then counts as
    // not closed.
    auto got = (*connection)->readToEnd(10s);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(got.closed) << c.name;
    EXPECT_GE(took, c.notBefore) << c.name;
    if (c.statusLine.empty()) {
      EXPECT_EQ(got.bytes, "") << c.name;
    } else {
      EXPECT_TRUE(got.bytes.starts_with(c.statusLine)) << c.name << ": " << got.bytes.substr(0, 80);
    }
    EXPECT_EQ(got.bytes.find("smuggled"), std::string::npos) << c.name;
    // Searching from position 1 skips the leading status line; any later HTTP/1.1 would be a
    // second answer on the same connection.
    EXPECT_EQ(got.bytes.find("HTTP/1.1", 1), std::string::npos) << c.name << ": one answer only";
    // A fresh request after each case shows the server still serves.
    auto fresh = sendRequest(server.address(), "GET", "/");
    ASSERT_TRUE(fresh.has_value()) << c.name;
    EXPECT_EQ(fresh->status, 200) << c.name;
  }
}

// A header sent a little at a time is still held to one time limit for the whole of it.
TEST(HttpServer, AHeaderTrickledInIsCutOffAtItsTimeLimit) {
  ServerLimits limits;
  limits.headerTimeout = 300ms;
  test_support::TestServer server(echo, "127.0.0.1:0", limits);
  // Only the request line is sent first; header lines follow one every 50 ms.
  auto connection = test_support::openAndSend(server.address(), "GET / HTTP/1.1\r\n");
  ASSERT_TRUE(connection.has_value());
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 5s) {
    // Stops when a send fails, which happens once the server has closed, or after five seconds.
    if (!(*connection)->send("X-Slow: 1\r\n")) break;
    std::this_thread::sleep_for(50ms);
  }
  auto got = (*connection)->readToEnd(5s);
  // Each line arrives well within 300 ms, yet the connection ends unanswered, so the limit runs
  // from the header's start, not from its last byte.
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes, "");
}

// A client that asks for an answer and never takes it holds the connection only for the write
// time limit.
TEST(HttpServer, AnAnswerNotTakenEndsTheConnection) {
  ServerLimits limits;
  limits.writeTimeout = 300ms;
  const std::size_t size = 64 * 1024 * 1024;  // far more than the sockets' buffers hold
  // The body is too large to sit in the socket buffers, so the write stalls while the client does
  // not read.
  test_support::TestServer server(
      [&](const Request&, Response& response) { response.body.assign(size, 'b'); }, "127.0.0.1:0",
      limits);
  auto connection =
      test_support::openAndSend(server.address(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(connection.has_value());
  auto start = std::chrono::steady_clock::now();
  // The client reads nothing while the server's count of open connections is polled down to zero.
  while (server.openConnections() > 0 && std::chrono::steady_clock::now() - start < 10s) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(server.openConnections(), 0u);
  auto got = (*connection)->readToEnd(10s);
  EXPECT_TRUE(got.closed);
  EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 200 ")) << got.bytes.substr(0, 80);
  // The bytes read include the status line and headers, so fewer than the body's size alone show
  // the answer was cut off.
  EXPECT_LT(got.bytes.size(), size);
}

// At the connection limit a newcomer closes the connection that has waited longest for a
// whole request; connections whose handler runs are kept, and when only those are open the
// newcomer is refused.
TEST(HttpServer, AtTheConnectionLimitTheLongestWaitingGoes) {
  ServerLimits limits;
  // A limit of four makes eviction visible with a handful of connections.
  limits.maxConnections = 4;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int holding = 0;
  test_support::TestServer server(
      [&](const Request& request, Response& response) {
        // Paths other than /hold get the echo answer; /hold blocks until release.
        if (request.path != "/hold") return echo(request, response);
        std::unique_lock lock(mu);
        ++holding;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
      },
      "127.0.0.1:0", limits);

  std::vector<std::unique_ptr<test_support::OpenConnection>> idle;
  // Each idle connection sends only a request line, so none ever has a whole request.
  for (int i = 0; i < 10; ++i) {
    auto connection = test_support::openAndSend(server.address(), "GET / HTTP/1.1\r\n");
    ASSERT_TRUE(connection.has_value());
    idle.push_back(std::move(*connection));
    EXPECT_LE(server.openConnections(), limits.maxConnections);
  }
  // Eleven newcomers against a limit of four: the fifth through the eleventh each close the oldest
  // idle connection, seven in all (0 to 6), leaving 7, 8, 9 and this one.
  auto fresh = sendRequest(server.address(), "GET", "/");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->status, 200);
  // The first seven made room for the next three and the fresh request.
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(idle[i]->readToEnd(5s).closed) << i;
  // A short read that does not end shows these three are still open.
  for (int i = 7; i < 10; ++i) EXPECT_FALSE(idle[i]->readToEnd(100ms).closed) << i;
  idle.clear();

  std::vector<std::unique_ptr<test_support::OpenConnection>> busy;
  // Four held requests fill the limit with connections whose handlers run.
  for (std::size_t i = 0; i < limits.maxConnections; ++i) {
    auto connection =
        test_support::openAndSend(server.address(), "GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(connection.has_value());
    busy.push_back(std::move(*connection));
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return holding == static_cast<int>(limits.maxConnections); });
  }
  // No connection here waits for a request, so none can be closed for the newcomer: it is closed
  // with no bytes sent.
  auto refused = test_support::openAndSend(server.address(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(refused.has_value());
  auto got = (*refused)->readToEnd(5s);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes, "");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // After release each held request still gets its 200 answer.
  for (auto& connection : busy) {
    EXPECT_TRUE(connection->readToEnd(200ms).bytes.starts_with("HTTP/1.1 200 "));
  }
}

TEST(HttpServer, ListenAddresses) {
  auto v4 = listen("127.0.0.1:0");
  ASSERT_TRUE(v4.has_value()) << v4.error().message;
  std::string bound = (*v4)->boundAddress();
  EXPECT_TRUE(bound.starts_with("127.0.0.1:")) << bound;
  // Port 0 was replaced by the port the system chose.
  EXPECT_NE(bound, "127.0.0.1:0");

  // The chosen port is now taken, so a second listen fails, and the message starts with the
  // address it tried.
  auto taken = listen(bound);
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().message.starts_with("listen tcp " + bound + ": "))
      << taken.error().message;

  // Refused: no port, a named port, a port above 65535, a name that is not loopback.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:http", "127.0.0.1:65536", "example:0"}) {
    EXPECT_FALSE(listen(bad).has_value()) << bad;
  }

  // localhost is bound as 127.0.0.1.
  auto local = listen("localhost:0");
  ASSERT_TRUE(local.has_value());
  EXPECT_TRUE((*local)->boundAddress().starts_with("127.0.0.1:"));

  // Machines without IPv6 loopback cannot run this part.
  if (auto v6 = listen("[::1]:0")) {
    EXPECT_TRUE((*v6)->boundAddress().starts_with("[::1]:")) << (*v6)->boundAddress();
    test_support::TestServer server(echo, "[::1]:0");
    // The Host header is set to the bracketed IPv6 form of the address.
    auto r = sendRequest(server.address(), "GET", "/", {{"Host", "[::1]"}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
  }
}

TEST(HttpServer, MappedLoopbackIsReachedOverIPv4) {
  auto mapped = listen("[::ffff:127.0.0.1]:0");
  // Skips only when the error text shows the socket itself could not be made; any other failure
  // fails the test.
  if (!mapped && mapped.error().message.find(": socket: ") != std::string::npos) {
    GTEST_SKIP() << "this machine has no IPv6 sockets: " << mapped.error().message;
  }
  ASSERT_TRUE(mapped.has_value()) << mapped.error().message;
  EXPECT_TRUE((*mapped)->boundAddress().starts_with("[::ffff:127.0.0.1]:"))
      << (*mapped)->boundAddress();

  // An IPv6-only socket would be bound but never see a connection made over IPv4.
  test_support::TestServer server(echo, "[::ffff:127.0.0.1]:0");
  // The port is taken after the last colon, since the bracketed address contains colons of its
  // own.
  std::string port = server.address().substr(server.address().rfind(':') + 1);
  // The same server must answer both over plain IPv4 and through the mapped address.
  for (const std::string& peer : {"127.0.0.1:" + port, server.address()}) {
    auto r = sendRequest(peer, "GET", "/mapped");
    ASSERT_TRUE(r.has_value()) << peer << ": " << r.error().message;
    EXPECT_EQ(r->status, 200) << peer;
    EXPECT_TRUE(r->body.starts_with("GET\n/mapped\n")) << peer << ": " << r->body;
  }
}

// A listener closed before serve starts makes serve return success without accepting.
TEST(HttpServer, CloseBeforeServeReturnsAtOnce) {
  auto listener = listen("127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  (*listener)->close();
  EXPECT_TRUE(serve(**listener, echo).has_value());
}

}  // namespace
}  // namespace zevu::api
