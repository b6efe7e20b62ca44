// Descriptors of the service never reach the agent: a child started while the service listens
// and holds a connection sees only its own standard streams.
#include <gtest/gtest.h>

#include "api/testing/test_server.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace zevu {
namespace {

TEST(Inheritance, ChildSeesNoSocketOfTheService) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no /proc to list a child's handles; the launcher passes an "
                  "explicit handle list there";
#else
  api::test_support::TestServer http([](const api::Request&, api::Response& r) { r.body = "x"; });
  auto held =
      api::test_support::openAndSend(http.address(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(held);
  auto extra = api::listen("127.0.0.1:0");
  ASSERT_TRUE(extra);

  ChildOutcome out =
      runChild({"ls", {"-l", "/proc/self/fd"}, processEnvironment()}, Context::background());
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(out.output.find("socket:"), std::string::npos) << out.output;
#endif
}

}  // namespace
}  // namespace zevu
