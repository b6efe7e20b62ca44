#include "api/http_server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "api/guards.h"
#include "api/responses.h"
#include "api/router.h"
#include "api/testing/test_server.h"

namespace zevu::api {
namespace {

using test_support::sendRaw;
using test_support::sendRequest;
using namespace std::chrono_literals;

// Echoes what the server handed the handler, one field per line.
void echo(const Request& request, Response& response) {
  response.set("Content-Type", "text/plain");
  response.body = request.method + "\n" + request.path + "\n" + request.rawQuery + "\n" +
                  request.host + "\n" + std::string(request.header("x-probe")) + "\n" +
                  request.body;
}

TEST(HttpServer, HandsTheRequestOver) {
  test_support::TestServer server(echo);
  auto r = sendRequest(server.address(), "POST", "/a%20b/c?x=%41&y", {{"X-Probe", "p1"}}, "body");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "POST\n/a b/c\nx=%41&y\n127.0.0.1\np1\nbody");
  EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
}

// What handlers read of the target, in each form a client may send it.
TEST(HttpServer, MakeRequestSplitsTheTarget) {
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

TEST(HttpServer, MakeRequestKeepsHeadersAndBody) {
  std::vector<Header> headers = {{"host", "h:1"}, {"X-A", "1"}, {"x-a", "2"}};
  auto request = makeRequest("POST", "/", headers, "body");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->host, "h:1");
  EXPECT_EQ(request->headers, headers);
  EXPECT_EQ(request->header("x-a"), "1");
  EXPECT_EQ(request->body, "body");
}

TEST(HttpServer, MakeRequestRefuses) {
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

TEST(HttpServer, KeepsConnectionsAliveAndAnswersPipelinedRequests) {
  test_support::TestServer server(echo);
  auto raw = sendRaw(server.address(),
                     "GET /one HTTP/1.1\r\nHost: h\r\n\r\n"
                     "HEAD /two HTTP/1.1\r\nHost: h\r\n\r\n"
                     "GET /three HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(raw.has_value());
  EXPECT_NE(raw->find("GET\n/one\n"), std::string::npos) << *raw;
  EXPECT_EQ(raw->find("HEAD\n/two"), std::string::npos) << "a HEAD answer has no body";
  EXPECT_NE(raw->find("GET\n/three\n"), std::string::npos) << *raw;
}

TEST(HttpServer, RefusesBadRequests) {
  test_support::TestServer server(echo);
  std::string longHeader =
      "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n";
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
    EXPECT_NE(raw->find("Connection: close"), std::string::npos) << c.name;
  }
  // The server still serves after all of that.
  auto r = sendRequest(server.address(), "GET", "/");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

TEST(HttpServer, AThrowingHandlerAnswers500WithTheSecurityHeaders) {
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

TEST(HttpServer, PausesAfterAFailedAccept) {
  auto listener = listen("127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  Listener& l = **listener;
  std::string address = l.boundAddress();
  struct Serving {
    Listener& listener;
    std::thread thread;
    ~Serving() {
      listener.close();
      thread.join();
    }
  } serving{l, std::thread([&] { EXPECT_TRUE(serve(l, echo).has_value()); })};

  l.failAcceptsForTesting(true);
  // A connection wakes the waiting accept; from then on every accept fails.
  auto waiting = test_support::openAndSend(address, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(waiting.has_value());
  auto start = std::chrono::steady_clock::now();
  while (l.failedAccepts() == 0 && std::chrono::steady_clock::now() - start < 5s) {
    std::this_thread::sleep_for(10ms);
  }
  std::uint64_t first = l.failedAccepts();
  std::this_thread::sleep_for(1s);
  std::uint64_t failed = l.failedAccepts() - first;
  EXPECT_GE(failed, 2u) << "accepting is retried";
  // kAcceptRetryPause allows about ten retries a second; retrying at once, thousands.
  EXPECT_LE(failed, 30u);

  l.failAcceptsForTesting(false);
  auto r = sendRequest(address, "GET", "/after");
  ASSERT_TRUE(r.has_value()) << "the server accepts again once accepting works";
  EXPECT_EQ(r->status, 200);
}

TEST(HttpServer, BodyUpToTheLimitPasses) {
  test_support::TestServer server([](const Request& request, Response& response) {
    response.body = std::to_string(request.body.size());
  });
  auto r = sendRequest(server.address(), "POST", "/", {}, std::string(kMaxBodyBytes, 'x'));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, std::to_string(kMaxBodyBytes));
}

TEST(HttpServer, PeerClosingCancelsTheRequestContext) {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  std::atomic<bool> cancelled = false;
  test_support::TestServer server([&](const Request& request, Response& response) {
    {
      std::lock_guard lock(mu);
      started = true;
    }
    cv.notify_all();
    request.ctx->wait();
    cancelled = true;
  });
  {
    auto connection =
        test_support::openAndSend(server.address(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(connection.has_value());
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  // The handler can only return once its context is done; the server's stop waits for it.
  while (!cancelled) std::this_thread::yield();
  SUCCEED();
}

TEST(HttpServer, ContextEndsWithTheRequest) {
  ContextPtr seen;
  std::mutex mu;
  test_support::TestServer server([&](const Request& request, Response& response) {
    std::lock_guard lock(mu);
    seen = request.ctx;
    EXPECT_FALSE(request.ctx->done());
  });
  ASSERT_TRUE(sendRequest(server.address(), "GET", "/").has_value());
  std::lock_guard lock(mu);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->done());
}

TEST(HttpServer, ListenAddresses) {
  auto v4 = listen("127.0.0.1:0");
  ASSERT_TRUE(v4.has_value()) << v4.error().message;
  std::string bound = (*v4)->boundAddress();
  EXPECT_TRUE(bound.starts_with("127.0.0.1:")) << bound;
  EXPECT_NE(bound, "127.0.0.1:0");

  auto taken = listen(bound);
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().message.starts_with("listen tcp " + bound + ": "))
      << taken.error().message;

  for (const char* bad : {"127.0.0.1", "127.0.0.1:http", "127.0.0.1:65536", "example:0"}) {
    EXPECT_FALSE(listen(bad).has_value()) << bad;
  }

  auto local = listen("localhost:0");
  ASSERT_TRUE(local.has_value());
  EXPECT_TRUE((*local)->boundAddress().starts_with("127.0.0.1:"));

  // Machines without IPv6 loopback cannot run this part.
  if (auto v6 = listen("[::1]:0")) {
    EXPECT_TRUE((*v6)->boundAddress().starts_with("[::1]:")) << (*v6)->boundAddress();
    test_support::TestServer server(echo, "[::1]:0");
    auto r = sendRequest(server.address(), "GET", "/", {{"Host", "[::1]"}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
  }
}

TEST(HttpServer, MappedLoopbackIsReachedOverIPv4) {
  auto mapped = listen("[::ffff:127.0.0.1]:0");
  if (!mapped && mapped.error().message.find(": socket: ") != std::string::npos) {
    GTEST_SKIP() << "this machine has no IPv6 sockets: " << mapped.error().message;
  }
  ASSERT_TRUE(mapped.has_value()) << mapped.error().message;
  EXPECT_TRUE((*mapped)->boundAddress().starts_with("[::ffff:127.0.0.1]:"))
      << (*mapped)->boundAddress();

  // An IPv6-only socket would be bound but never see a connection made over IPv4.
  test_support::TestServer server(echo, "[::ffff:127.0.0.1]:0");
  std::string port = server.address().substr(server.address().rfind(':') + 1);
  for (const std::string& peer : {"127.0.0.1:" + port, server.address()}) {
    auto r = sendRequest(peer, "GET", "/mapped");
    ASSERT_TRUE(r.has_value()) << peer << ": " << r.error().message;
    EXPECT_EQ(r->status, 200) << peer;
    EXPECT_TRUE(r->body.starts_with("GET\n/mapped\n")) << peer << ": " << r->body;
  }
}

TEST(HttpServer, CloseBeforeServeReturnsAtOnce) {
  auto listener = listen("127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  (*listener)->close();
  EXPECT_TRUE(serve(**listener, echo).has_value());
}

}  // namespace
}  // namespace zevu::api
