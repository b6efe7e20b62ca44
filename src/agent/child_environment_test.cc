/*
 * Checks agentEnvironmentFrom against a table of inputs, then checks that sanitizedEnv reads the
 * live process environment on each call and strips a credential set under a mixed-case name.
 */
#include "agent/child_environment.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/environment.h"

namespace zevu {
namespace {

TEST(SanitizeEnvironment, WithholdsCredentialsAndTerminalSettings) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> kept;
  } cases[] = {
      {"credentials in any case",
       {"OPENAI_API_KEY=a", "openai_api_key=b", "OpenAI_Api_Key=c", "CODEX_API_KEY=d",
        "azure_openai_api_key=e", "ANTHROPIC_API_KEY=f", "Google_Api_Key=g", "GEMINI_API_KEY=h"},
       {}},
      {"look-alikes pass",
       {"MY_OPENAI_API_KEY=x", "OPENAI_API_KEY_FILE=y", "OPENAI_BASE_URL=z", " OPENAI_API_KEY=w"},
       {"MY_OPENAI_API_KEY=x", "OPENAI_API_KEY_FILE=y", "OPENAI_BASE_URL=z", " OPENAI_API_KEY=w"}},
      {"terminal names only when exact",
       {"TERM=xterm", "term=xterm", "NO_COLOR=", "No_Color=0", "COLORTERM=truecolor"},
       {"term=xterm", "No_Color=0", "COLORTERM=truecolor"}},
      {"entries without equals",
       {"TERM", "OPENAI_API_KEY", "gemini_api_key", "PLAIN", "term"},
       {"PLAIN", "term"}},
      {"order and values kept",
       {"B=2", "A=x=y", "GEMINI_API_KEY=secret", "=C:=C:\\dir", "C="},
       {"B=2", "A=x=y", "=C:=C:\\dir", "C="}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    // Every case ends with the two appended entries, including the empty input.
    std::vector<std::string> want = c.kept;
    want.push_back("TERM=dumb");
    want.push_back("NO_COLOR=1");
    EXPECT_EQ(agentEnvironmentFrom(c.in), want) << c.name;
  }
}

TEST(SanitizedEnv, ReadsTheProcessEnvironmentAfresh) {
  ASSERT_TRUE(setEnv("OpenAI_Api_Key", "sk-test-not-real"));
  ASSERT_TRUE(setEnv("ZEVU_SANITIZE_PROBE", "one"));
  auto first = sanitizedEnv();
  ASSERT_TRUE(setEnv("ZEVU_SANITIZE_PROBE", "two"));
  auto second = sanitizedEnv();
  // Both variables are unset before any EXPECT, so that a failed check does not leave them in the
  // environment.
  ASSERT_TRUE(unsetEnv("OpenAI_Api_Key"));
  ASSERT_TRUE(unsetEnv("ZEVU_SANITIZE_PROBE"));

  auto has = [](const std::vector<std::string>& env, const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  EXPECT_TRUE(has(first, "ZEVU_SANITIZE_PROBE=one"));
  EXPECT_TRUE(has(second, "ZEVU_SANITIZE_PROBE=two"));
  for (const auto& env : {first, second}) {
    // The search looks for the value, not the name, so no entry may carry the key under any name.
    EXPECT_FALSE(std::any_of(env.begin(), env.end(), [](const std::string& e) {
      return e.find("sk-test-not-real") != std::string::npos;
    }));
    ASSERT_GE(env.size(), 2u);
    EXPECT_EQ(env[env.size() - 2], "TERM=dumb");
    EXPECT_EQ(env.back(), "NO_COLOR=1");
  }
}

}  // namespace
}  // namespace zevu
