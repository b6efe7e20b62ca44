/*
 * Drives HttpConnection end to end through a TestServer on a loopback address, sending bytes with
 * sendRequest (a parsed answer), sendRaw (the raw answer stream) or openAndSend (a held connection
 * the test can reset, half-close, write to and read to its end). Most tests use the echo handler,
 * whose answer body lists the request's parts one per line. The bounds test shortens every
 * ServerLimits deadline to 300ms so that timeouts show within seconds. After each misbehaving case
 * a fresh request must still get 200, so no case may leave the server stuck or its connection slot
 * taken.
 */
#include "api/http_connection.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "api/http_server.h"
#include "api/http_wire.h"
#include "api/testing/test_server.h"

namespace zevu::api {
namespace {

using test_support::echo;
using test_support::sendRaw;
using test_support::sendRequest;
using namespace std::chrono_literals;

TEST(HttpConnection, HandsTheRequestOver) {
  test_support::TestServer server(echo);
  auto r = sendRequest(server.address(), "POST", "/a%20b/c?x=%41&y", {{"X-Probe", "p1"}}, "body");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  // The lines are method, path, query, peer address, X-Probe and body: the path arrives
  // percent-decoded ("a%20b" becomes "a b") while the query keeps its escapes ("%41" stays as
  // sent).
  EXPECT_EQ(r->body, "POST\n/a b/c\nx=%41&y\n127.0.0.1\np1\nbody");
  EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
}

TEST(HttpConnection, KeepsConnectionsAliveAndAnswersPipelinedRequests) {
  test_support::TestServer server(echo);
  // All three requests go in one write; the last asks for Connection: close, so the server ends
  // the stream after its answer and sendRaw can return everything it got.
  auto raw = sendRaw(server.address(),
                     "GET /one HTTP/1.1\r\nHost: h\r\n\r\n"
                     "HEAD /two HTTP/1.1\r\nHost: h\r\n\r\n"
                     "GET /three HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(raw.has_value());
  EXPECT_NE(raw->find("GET\n/one\n"), std::string::npos) << *raw;
  // Echo would put "HEAD\n/two" in a body, so its absence shows the HEAD answer carried none,
  // while the third answer still arriving shows the stream stayed in step after it.
  EXPECT_EQ(raw->find("HEAD\n/two"), std::string::npos) << "a HEAD answer has no body";
  EXPECT_NE(raw->find("GET\n/three\n"), std::string::npos) << *raw;
}

TEST(HttpConnection, RefusesBadRequests) {
  test_support::TestServer server(echo);
  // A header value of kMaxHeaderBytes alone, plus the request line and Host, puts the header over
  // its limit, which answers 431.
  std::string longHeader =
      "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n";
  // Only the header is sent: a Content-Length one past kMaxBodyBytes is refused with 413 before
  // any body byte arrives.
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
    // Every refusal ends the connection and says so in its answer.
    EXPECT_NE(raw->find("Connection: close"), std::string::npos) << c.name;
  }
  // The server still serves after all of that.
  auto r = sendRequest(server.address(), "GET", "/");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

TEST(HttpConnection, BodyUpToTheLimitPasses) {
  test_support::TestServer server([](const Request& request, Response& response) {
    response.body = std::to_string(request.body.size());
  });
  // Exactly kMaxBodyBytes is accepted, so together with the 413 case above the body limit is
  // inclusive.
  auto r = sendRequest(server.address(), "POST", "/", {}, std::string(kMaxBodyBytes, 'x'));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, std::to_string(kMaxBodyBytes));
}

TEST(HttpConnection, PeerResetCancelsTheRequestContext) {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  // Written on the handler's thread and read by the test's loop, so it is atomic.
  std::atomic<bool> cancelled = false;
  test_support::TestServer server([&](const Request& request, Response& response) {
    {
      std::lock_guard lock(mu);
      started = true;
    }
    cv.notify_all();
    // Blocks until the context is cancelled; nothing but the connection's reset below can do that.
    request.ctx->wait();
    cancelled = true;
  });
  auto connection =
      test_support::openAndSend(server.address(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(connection.has_value());
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  (*connection)->reset();
  // The handler can only return once its context is done; the server's stop waits for it.
  while (!cancelled) std::this_thread::yield();
  SUCCEED();
}

// A client that shuts down its sending side once its request is whole still waits for the
// answer: the request runs to its end uncancelled, the answer comes, and then the connection
// closes.
TEST(HttpConnection, HalfClosedRequestIsAnsweredWhole) {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool release = false;
  test_support::TestServer server([&](const Request& request, Response& response) {
    // The second connection's /ping returns at once so it never waits on the first request's lock.
    if (request.path == "/ping") return;
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    // A cancelled context notifies no one here; look again now and then.
    while (!release && !request.ctx->done()) cv.wait_for(lock, 10ms);
    // "released" rather than "cancelled" is what proves the half-close left the context alone.
    response.body = request.ctx->done() ? "cancelled" : "released";
  });
  auto connection = test_support::openAndSend(
      server.address(), "GET /wait HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(connection.has_value());
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  ASSERT_TRUE((*connection)->shutdownSending());
  // The end of input reached the server before this later connection's request was answered.
  ASSERT_TRUE(sendRequest(server.address(), "GET", "/ping").has_value());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The 10s bound turns a connection the server never closes into a failed expectation instead of
  // a hang.
  auto got = (*connection)->readToEnd(10s);
  EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << got.bytes;
  EXPECT_NE(got.bytes.find("\r\nConnection: close\r\n"), std::string::npos) << got.bytes;
  EXPECT_TRUE(got.bytes.ends_with("\r\n\r\nreleased")) << got.bytes;
  EXPECT_TRUE(got.closed) << "no keep-alive after the peer's half-close";
}

TEST(HttpConnection, ContextEndsWithTheRequest) {
  // Keeps the context alive past the request so its state can be checked after the answer.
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
  // By the time sendRequest has the answer, the request has ended and its context is done.
  EXPECT_TRUE(seen->done());
}

// What a local process may send to hold the server's memory, descriptors or time, each case
// on a fresh connection: the server answers or not as said, and always ends the connection.
TEST(HttpConnection, EndsConnectionsThatOverstepTheirBounds) {
  // Short deadlines keep the timeout cases, and the notBefore checks, within a few seconds.
  ServerLimits limits;
  limits.headerTimeout = 300ms;
  limits.idleTimeout = 300ms;
  limits.bodyTimeout = 300ms;
  limits.writeTimeout = 300ms;
  test_support::TestServer server(echo, "127.0.0.1:0", limits);

  const std::string post = "POST / HTTP/1.1\r\nHost: h\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  std::string manyExtensions = chunked;
  // Each piece carries one data byte behind an extension of 8000 bytes, so a piece is 4 + 8000 + 5
  // = 8009 bytes; the decoded body stays tiny, and the 413 shows extension bytes count against the
  // body limit.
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
  // Appended after a refused encoding; it must never be answered as a request of its own.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";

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
    // Timing starts before sending, so took covers the whole life of the connection.
    auto start = std::chrono::steady_clock::now();
    auto connection = test_support::openAndSend(server.address(), c.bytes);
    ASSERT_TRUE(connection.has_value()) << c.name;
    auto got = (*connection)->readToEnd(10s);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(got.closed) << c.name;
    // A deadline case must not end before its deadline; refusals have a notBefore of zero.
    EXPECT_GE(took, c.notBefore) << c.name;
    if (c.statusLine.empty()) {
      EXPECT_EQ(got.bytes, "") << c.name;
    } else {
      EXPECT_TRUE(got.bytes.starts_with(c.statusLine)) << c.name << ": " << got.bytes.substr(0, 80);
    }
    EXPECT_EQ(got.bytes.find("smuggled"), std::string::npos) << c.name;
    // Searching from position 1 skips the first status line, so any later "HTTP/1.1" means a
    // second answer was written.
    EXPECT_EQ(got.bytes.find("HTTP/1.1", 1), std::string::npos) << c.name << ": one answer only";
    auto fresh = sendRequest(server.address(), "GET", "/");
    ASSERT_TRUE(fresh.has_value()) << c.name;
    EXPECT_EQ(fresh->status, 200) << c.name;
  }
}

// A header sent a little at a time is still held to one time limit for the whole of it.
TEST(HttpConnection, AHeaderTrickledInIsCutOffAtItsTimeLimit) {
  ServerLimits limits;
  limits.headerTimeout = 300ms;
  test_support::TestServer server(echo, "127.0.0.1:0", limits);
  // The request line ends but no blank line ever does, so the header stays incomplete.
  auto connection = test_support::openAndSend(server.address(), "GET / HTTP/1.1\r\n");
  ASSERT_TRUE(connection.has_value());
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 5s) {
    // A line every 50ms keeps bytes arriving; send fails once the server has closed, and the loop
    // gives up after 5s regardless.
    if (!(*connection)->send("X-Slow: 1\r\n")) break;
    std::this_thread::sleep_for(50ms);
  }
  auto got = (*connection)->readToEnd(5s);
  EXPECT_TRUE(got.closed);
  // A header cut off at its deadline gets no answer at all.
  EXPECT_EQ(got.bytes, "");
}

// A client that asks for an answer and never takes it holds the connection only for the write
// time limit.
TEST(HttpConnection, AnAnswerNotTakenEndsTheConnection) {
  ServerLimits limits;
  limits.writeTimeout = 300ms;
  // 64 MiB, well beyond what kernel buffers absorb, so the write must block on a client that does
  // not read.
  const std::size_t size = 64 * 1024 * 1024;  // far more than the sockets' buffers hold
  std::atomic<bool> answered{false};
  test_support::TestServer server(
      [&](const Request&, Response& response) {
        response.body.assign(size, 'b');
        answered = true;
      },
      "127.0.0.1:0", limits);
  auto connection =
      test_support::openAndSend(server.address(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(connection.has_value());
  auto start = std::chrono::steady_clock::now();
  // The connection counts once the server has taken it; until then there is nothing to wait for.
  while (!answered && std::chrono::steady_clock::now() - start < 10s) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(answered);
  // The server must drop the connection on its own, within writeTimeout, while the client still
  // reads nothing.
  while (server.openConnections() > 0 && std::chrono::steady_clock::now() - start < 10s) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(server.openConnections(), 0u);
  auto got = (*connection)->readToEnd(10s);
  EXPECT_TRUE(got.closed);
  EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 200 ")) << got.bytes.substr(0, 80);
  // Fewer bytes than the body shows the write was cut short rather than finished.
  EXPECT_LT(got.bytes.size(), size);
}

}  // namespace
}  // namespace zevu::api
