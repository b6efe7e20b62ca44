#include "api/http_server.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "api/testing/test_server.h"

namespace zevu::api {
namespace {

using test_support::echo;
using test_support::sendRequest;
using namespace std::chrono_literals;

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

// At the connection limit a newcomer closes the connection that has waited longest for a
// whole request; connections whose handler runs are kept, and when only those are open the
// newcomer is refused.
TEST(HttpServer, AtTheConnectionLimitTheLongestWaitingGoes) {
  ServerLimits limits;
  limits.maxConnections = 4;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int holding = 0;
  test_support::TestServer server(
      [&](const Request& request, Response& response) {
        if (request.path != "/hold") return echo(request, response);
        std::unique_lock lock(mu);
        ++holding;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
      },
      "127.0.0.1:0", limits);

  std::vector<std::unique_ptr<test_support::OpenConnection>> idle;
  for (int i = 0; i < 10; ++i) {
    auto connection = test_support::openAndSend(server.address(), "GET / HTTP/1.1\r\n");
    ASSERT_TRUE(connection.has_value());
    idle.push_back(std::move(*connection));
    EXPECT_LE(server.openConnections(), limits.maxConnections);
  }
  auto fresh = sendRequest(server.address(), "GET", "/");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->status, 200);
  // The first seven made room for the next three and the fresh request.
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(idle[i]->readToEnd(5s).closed) << i;
  for (int i = 7; i < 10; ++i) EXPECT_FALSE(idle[i]->readToEnd(100ms).closed) << i;
  idle.clear();

  std::vector<std::unique_ptr<test_support::OpenConnection>> busy;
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
  for (auto& connection : busy) {
    EXPECT_TRUE(connection->readToEnd(200ms).bytes.starts_with("HTTP/1.1 200 "));
  }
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
