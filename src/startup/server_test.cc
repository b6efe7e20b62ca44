// Building the service record: the capability, the agent and the output base.
#include "startup/server.h"

#include <regex>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "platform/files.h"
#include "platform/testing/scoped_env.h"
#include "startup/testing/server_fixture.h"

namespace zevu {
namespace {

using test_support::ScopedEnv;

// Two records built one after the other must differ in token, which shows the capability is drawn
// fresh each time; a's agent path deliberately does not exist.
TEST(NewServer, CapabilityAgentAndOutputBase) {
  test_support::TempDir out;
  auto a = newServer(ResourcesView(test_support::bundledResources()), "  /no/such/codex ",
                     " " + out.path());
  auto b = newServer(ResourcesView(test_support::bundledResources()), "x", out.path());
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match((*a)->token, std::regex("[0-9a-f]{64}")));
  EXPECT_NE((*a)->token, (*b)->token);
  EXPECT_EQ((*a)->setup.codexPath, "/no/such/codex") << "an explicit path is trimmed, not tested";
  EXPECT_EQ((*a)->setup.outputBase, out.path());
  EXPECT_TRUE((*a)->registry.all().empty());
  EXPECT_EQ((*a)->registry.activeRun(), "");

  {
    // A whitespace-only argument falls through to the variable, whose surrounding space and tab
    // are trimmed away.
    ScopedEnv env("ZEVU_LAB_OUTPUT_DIR", " " + out.file("from-env") + "\t");
    auto c = newServer(ResourcesView(test_support::bundledResources()), "x", "   ");
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->setup.outputBase, out.file("from-env"));
  }
  {
    // With the variable unset, the platform's home variable decides the fallback base.
    ScopedEnv env("ZEVU_LAB_OUTPUT_DIR", std::nullopt);
    ScopedEnv home(
#ifdef _WIN32
        "USERPROFILE",
#else
        "HOME",
#endif
        out.path());
    auto d = newServer(ResourcesView(test_support::bundledResources()), "x", "");
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)->setup.outputBase, joinPath(out.path(), joinPath("Documents", "ZEVU Lab Runs")));
  }
  {
    // Without a home directory construction fails, and the message is the wrapped home-lookup
    // error.
    ScopedEnv env("ZEVU_LAB_OUTPUT_DIR", std::nullopt);
#ifdef _WIN32
    ScopedEnv home("USERPROFILE", std::nullopt);
    const char* want = "find home directory: %userprofile% is not defined";
#else
    ScopedEnv home("HOME", std::nullopt);
    const char* want = "find home directory: $HOME is not defined";
#endif
    auto e = newServer(ResourcesView(test_support::bundledResources()), "x", "");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, want);
  }
}

// PATH names a directory that is never created, so the search-path step finds nothing and only the
// environment and bundled steps are exercised.
TEST(NewServer, FindCodexOrder) {
  test_support::TempDir dir;
  ScopedEnv localAppData("LOCALAPPDATA", std::nullopt);
  ScopedEnv path("PATH", dir.file("empty-bin"));
  {
    ScopedEnv named("ZEVU_LAB_CODEX", "  " + dir.path() + " ");  // a directory: passed over
    EXPECT_EQ(findCodex(), "");
  }
  std::string agent = dir.file("agent");
  ASSERT_TRUE(writeWholeFile(agent, "x"));
  {
    ScopedEnv named("ZEVU_LAB_CODEX", " " + agent + " ");
    EXPECT_EQ(findCodex(), agent);
  }
  std::string bundled = joinPath(dir.path(), "Programs/ChatGPT/resources/codex.exe");
  // Parent directories are created first so that the bundled file can be written.
  ASSERT_TRUE(createDirectories(fromFsPath(toFsPath(bundled).parent_path())));
  ASSERT_TRUE(writeWholeFile(bundled, "x"));
  // A missing named file falls through to the bundled copy under the LOCALAPPDATA set next.
  ScopedEnv named("ZEVU_LAB_CODEX", dir.file("missing"));
  ScopedEnv appData("LOCALAPPDATA", dir.path());
  EXPECT_EQ(findCodex(), joinPath(dir.path(), joinPath("Programs", "ChatGPT/resources/codex.exe")));
}

}  // namespace
}  // namespace zevu
