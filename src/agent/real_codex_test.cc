// The real agent as a peer of the test agent: the two short commands the service relies on,
// run against the pinned package that scripts/install_codex.sh installs. The agent gets a
// private, empty HOME and CODEX_HOME, so no sign-in of the user's is ever seen or changed.
#include <gtest/gtest.h>

#include <optional>

#include "agent/codex_command.h"
#include "agent/small_command.h"
#include "agent/testing/test_agent.h"
#include "api/testing/test_server.h"
#include "base/paths.h"
#include "base/text.h"
#include "platform/environment.h"
#include "runs/output_patterns.h"
#include "startup/testing/server_fixture.h"

namespace zevu {
namespace {

std::optional<std::string> realCodex() {
  std::string path = trimSpace(getEnv("ZEVU_REAL_CODEX").value_or(""));
#ifdef ZEVU_SOURCE_DIR
  if (path.empty()) path = joinPath(ZEVU_SOURCE_DIR, "build/codex-cli/node_modules/.bin/codex");
#endif
  if (!lookPath(path)) return std::nullopt;
  return path;
}

// Points the variables at private directories for the length of a scope.
class PrivateHome {
 public:
  PrivateHome() {
    for (const char* name : {"HOME", "CODEX_HOME", "USERPROFILE"}) {
      saved_.emplace_back(name, getEnv(name));
    }
    EXPECT_TRUE(setEnv("HOME", home_.path()));
    EXPECT_TRUE(setEnv("USERPROFILE", home_.path()));
    EXPECT_TRUE(setEnv("CODEX_HOME", codexHome_.path()));
  }
  ~PrivateHome() {
    for (const auto& [name, value] : saved_) {
      EXPECT_TRUE(value ? setEnv(name, *value) : unsetEnv(name));
    }
  }

 private:
  test_support::TempDir home_, codexHome_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(RealCodex, VersionAndSignInQueries) {
#ifdef _WIN32
  GTEST_SKIP() << "the pinned agent package is installed for Linux only";
#endif
  auto codex = realCodex();
  if (!codex) {
    GTEST_SKIP() << "real agent not installed: run scripts/install_codex.sh or set ZEVU_REAL_CODEX";
  }
  PrivateHome home;
  auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(60));

  auto version = runSmall(ctx, *codex, kCodexVersionArgs);
  EXPECT_FALSE(version.error) << *version.error << "\n" << version.output;
  EXPECT_EQ(firstNonEmptyLine(version.output).rfind("codex-cli ", 0), 0u) << version.output;

  auto login = runSmall(ctx, *codex, kCodexLoginStatusArgs);
  EXPECT_TRUE(login.error) << login.output;
  EXPECT_EQ(asciiLower(login.output).find("logged in using chatgpt"), std::string::npos);
  EXPECT_NE(asciiLower(login.output).find("not logged in"), std::string::npos) << login.output;
}

TEST(RealCodex, StatusEndpointReportsTheMissingSignIn) {
#ifdef _WIN32
  GTEST_SKIP() << "the pinned agent package is installed for Linux only";
#endif
  auto codex = realCodex();
  if (!codex) {
    GTEST_SKIP() << "real agent not installed: run scripts/install_codex.sh or set ZEVU_REAL_CODEX";
  }
  PrivateHome home;
  test_support::TempDir out;
  auto srv = test_support::makeTestServer(out.path(), *codex);
  ASSERT_TRUE(srv);
  auto handler = srv->routes();
  ASSERT_TRUE(handler);
  api::test_support::TestServer http(*handler);
  auto r = api::test_support::sendRequest(http.address(), "GET", "/api/status",
                                          {{"X-ZEVU-Lab-Token", srv->token}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find(R"("ready":false,"codex_found":true,"codex_version":"codex-cli )"),
            std::string::npos)
      << r->body;
  EXPECT_NE(r->body.find(R"("authentication":"","reason":"Codex exists but login status could )"
                         R"(not be read.")"),
            std::string::npos)
      << r->body;
}

// What the agent prints when its backend answers 429 for the account's usage limit, as the
// service recognises it: the agent is pointed by its own configuration flags at a stand-in
// backend on 127.0.0.1 that answers every request so, with no key and nothing leaving the
// machine.
TEST(RealCodex, ItsCrashOnTheUsageLimitIsRecognised) {
#ifdef _WIN32
  GTEST_SKIP() << "the pinned agent package is installed for Linux only";
#endif
  auto codex = realCodex();
  if (!codex) {
    GTEST_SKIP() << "real agent not installed: run scripts/install_codex.sh or set ZEVU_REAL_CODEX";
  }
  api::test_support::TestServer backend([](const api::Request&, api::Response& response) {
    response.status = 429;
    response.set("Content-Type", "application/json");
    response.body =
        R"({"error":{"type":"usage_limit_reached","message":"The usage limit has been reached",)"
        R"("plan_type":"plus","resets_in_seconds":3600}})";
  });
  PrivateHome home;
  test_support::TempDir work;
  const std::vector<std::string> args = {
      "exec",
      "--ephemeral",
      "--ignore-user-config",
      "--skip-git-repo-check",
      "--color",
      "never",
      "-C",
      work.path(),
      "-c",
      "model_provider=stand_in",
      "-c",
      R"(model_providers.stand_in={name="stand-in",base_url="http://)" + backend.address() +
          R"(/v1",wire_api="responses"})",
      "say hello",
  };
  auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(120));
  auto ran = runSmall(ctx, *codex, args);
  ASSERT_TRUE(ran.error) << "the agent exits with a failure\n" << ran.output;
  EXPECT_EQ(*ran.error, "exit status 1") << ran.output;
  EXPECT_TRUE(reportsUsageLimit(ran.output)) << ran.output;
  EXPECT_NE(ran.output.find("ERROR: You\xE2\x80\x99"
                            "ve hit your usage limit."),
            std::string::npos)
      << ran.output;
}

}  // namespace
}  // namespace zevu
