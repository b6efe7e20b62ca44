// What the real agent prints when its backend answers 429 for the account's usage limit, as the
// service recognises it: the pinned package that scripts/install_codex.sh installs, pointed by
// its own configuration flags at a stand-in backend on 127.0.0.1 that answers every request so.
// The agent gets a private, empty HOME and CODEX_HOME and a made-up key for that backend alone,
// so no sign-in of the user's is ever seen or changed and nothing leaves the machine.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/small_command.h"
#include "agent/testing/test_agent.h"
#include "api/testing/test_server.h"
#include "base/paths.h"
#include "base/text.h"
#include "platform/environment.h"
#include "runs/output_patterns.h"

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

// Sets the variables for the length of a scope, and puts back what was there.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> values) {
    for (const auto& [name, value] : values) {
      saved_.emplace_back(name, getEnv(name));
      EXPECT_TRUE(setEnv(name, value));
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      EXPECT_TRUE(value ? setEnv(name, *value) : unsetEnv(name));
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(RealCodexUsageLimit, ItsCrashOnA429IsRecognised) {
#ifdef _WIN32
  GTEST_SKIP() << "the pinned agent package is installed for Linux only";
#endif
  auto codex = realCodex();
  if (!codex) {
    GTEST_SKIP() << "real agent not installed: run scripts/install_codex.sh or set ZEVU_REAL_CODEX";
  }
  // As the account's backend answers once its allowance is spent.
  api::test_support::TestServer backend([](const api::Request&, api::Response& response) {
    response.status = 429;
    response.set("Content-Type", "application/json");
    response.body =
        R"({"error":{"type":"usage_limit_reached","message":"The usage limit has been reached",)"
        R"("plan_type":"plus","resets_in_seconds":3600}})";
  });
  test_support::TempDir home, codexHome, work;
  ScopedEnv env({{"HOME", home.path()},
                 {"USERPROFILE", home.path()},
                 {"CODEX_HOME", codexHome.path()},
                 {"ZEVU_STAND_IN_BACKEND_KEY", "not-a-real-key"}});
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
          R"(/v1",env_key="ZEVU_STAND_IN_BACKEND_KEY",wire_api="responses"})",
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
