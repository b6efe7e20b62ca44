/*
 * Checks the environment functions on the platform the test runs on. The constants choose the home
 * variable, its error text and the PATH list separator for each system. ScopedEnv sets or clears a
 * variable for one block, and lookPath is exercised against the test agent's directory and a
 * temporary directory.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "agent/testing/test_agent.h"
#include "base/paths.h"
#include "platform/files.h"
#include "platform/testing/scoped_env.h"

namespace zevu {
namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
const char kHomeVariable[] = "USERPROFILE";
const char kHomeError[] = "%userprofile% is not defined";
const char kListSeparator[] = ";";
#else
constexpr bool kWindows = false;
const char kHomeVariable[] = "HOME";
const char kHomeError[] = "$HOME is not defined";
const char kListSeparator[] = ":";
#endif

using test_support::ScopedEnv;

TEST(Environment, SetGetAndListAgree) {
  ScopedEnv set("ZEVU_ENV_TEST", "va=lue \xC3\xA9");
  EXPECT_EQ(getEnv("ZEVU_ENV_TEST"), "va=lue \xC3\xA9");
  // Names match in any letter case only on Windows, so only there is the variable found under its
  // lowercase name.
  EXPECT_EQ(getEnv("zevu_env_test").has_value(), kWindows);
  auto env = processEnvironment();
  // The listed entry is the name, '=' and the value as set, with the value's own '=' kept.
  EXPECT_NE(std::find(env.begin(), env.end(), "ZEVU_ENV_TEST=va=lue \xC3\xA9"), env.end());
  {
    ScopedEnv unset("ZEVU_ENV_TEST", std::nullopt);
    EXPECT_FALSE(getEnv("ZEVU_ENV_TEST"));
  }
}

TEST(Environment, HomeDirectory) {
  {
    ScopedEnv home(kHomeVariable, "/home/zevu-test");
    EXPECT_EQ(homeDirectory().value_or(""), "/home/zevu-test");
  }
  // Both an empty value and an unset variable must fail, and with the same message.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv home(kHomeVariable, value);
    auto got = homeDirectory();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, kHomeError);
  }
}

TEST(Environment, OwnExecutableAndWorkingDirectory) {
  auto exe = executablePath();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(std::filesystem::is_regular_file(toFsPath(*exe))) << *exe;
  auto cwd = currentDirectory();
  ASSERT_TRUE(cwd);
  EXPECT_TRUE(std::filesystem::is_directory(toFsPath(*cwd))) << *cwd;
  EXPECT_EQ(std::string(pathSeparator()), kWindows ? "\\" : "/");
}

TEST(Environment, LookPathSearchesAbsoluteEntriesOnly) {
  std::string agent = test_support::testAgentPath();
  std::string agentDir = fromFsPath(toFsPath(agent).parent_path());
  test_support::TempDir empty;
  {
    // The empty directory comes first, so the search must pass over an entry without the program
    // before it finds one.
    ScopedEnv path("PATH", empty.path() + kListSeparator + agentDir);
    auto found = lookPath("test-agent");
    ASSERT_TRUE(found);
    // The paths are compared as files rather than as text, because the path found may be spelled
    // differently from the one given.
    EXPECT_TRUE(std::filesystem::equivalent(toFsPath(*found), toFsPath(agent))) << *found;
    EXPECT_FALSE(lookPath("zevu-no-such-program"));
    EXPECT_FALSE(lookPath(""));
  }
  {
    // A relative entry would make the lookup depend on the working directory.
    ScopedEnv path("PATH", std::string(".") + kListSeparator + "relative");
    // Both entries are relative and are skipped, so nothing is found.
    EXPECT_FALSE(lookPath("test-agent"));
  }
  EXPECT_EQ(lookPath(agent), agent) << "a path with a directory part is only checked";
  EXPECT_FALSE(lookPath(empty.path())) << "a directory is not a program";
  EXPECT_FALSE(lookPath(empty.file("absent")));
}

#ifdef _WIN32
TEST(Environment, LookPathTakesAFileWithoutExtensionOnlyWhenNamedWithItsFolder) {
  test_support::TempDir dir;
  std::string bare = dir.file("codex");
  ASSERT_TRUE(writeWholeFile(bare, "MZ"));
  // A bare file named with its folder is taken when no PATHEXT name stands beside it.
  EXPECT_EQ(lookPath(bare), bare);
  ASSERT_TRUE(writeWholeFile(dir.file("notes.txt"), "text"));
  EXPECT_FALSE(lookPath(dir.file("notes.txt"))) << "an extension outside PATHEXT is no program";
  {
    ScopedEnv path("PATH", dir.path());
    EXPECT_FALSE(lookPath("codex")) << "a search only tries the PATHEXT names";
  }
  // npm puts a shell script "codex" beside "codex.cmd"; the name means the latter, as in cmd.exe.
  ASSERT_TRUE(writeWholeFile(dir.file("codex.cmd"), "@echo off\r\n"));
  // Once codex.cmd exists, the same name resolves to it ahead of the bare file.
  EXPECT_EQ(lookPath(bare), dir.file("codex.cmd"));
}
#endif

}  // namespace
}  // namespace zevu
