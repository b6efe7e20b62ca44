/*
 * Tests how agentChild turns the agent's path into a child process: an npm shim becomes node.exe
 * running the shim's script, another batch file is marked batchFile and refuses arguments that
 * cmd.exe cannot carry, and anything else runs unchanged. Most tests pass batchFilesNeedCmd
 * explicitly, so that Windows' rules are exercised on every system. AgentChildTest and npmInstall
 * write files into temporary folders and set the execute bit so that lookPath accepts them. On
 * Windows only, AgentRunTest starts the children through runSmall, with the test agent standing in
 * for node or the agent, and checks the arguments it logs.
 */
#include "agent/agent_launch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "agent/codex_command.h"
#include "agent/small_command.h"
#include "agent/testing/npm_install.h"
#include "agent/testing/test_agent.h"
#include "base/paths.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace zevu {
namespace {

using test_support::TempDir;
namespace fs = std::filesystem;

// The prompt holds quotes, "&", "%" and a line feed. The line feed is what a non-shim batch file
// must refuse, and the spaces in "r 1" exercise quoting of the folder arguments.
const std::vector<std::string> kTaskArgs =
    taskRunArgs("C:\\runs\\r 1\\arm-A", "C:\\runs\\r 1\\arm-A\\final-message.txt",
                "Fix the \"parser\" & the 100% case.\n\nThe supplied task packet is here.");

// Makes path a program that the search for programs accepts (POSIX wants the execute bit).
void makeProgram(const std::string& path) {
  std::error_code ec;
  // This is the error_code overload, so a failure is reported by the EXPECT below rather than
  // thrown out of the test.
  fs::permissions(toFsPath(path), fs::perms::owner_exec, fs::perm_options::add, ec);
  EXPECT_FALSE(ec) << ec.message();
}

class AgentChildTest : public ::testing::Test {
 protected:
  // Returns the path of a program in dir holding text. The text decides whether shimScript sees an
  // npm shim, so a plain batch text takes the cmd.exe branch.
  std::string file(const std::string& name, const std::string& text) {
    std::string path = dir.file(name);
    EXPECT_TRUE(writeWholeFile(path, text));
    makeProgram(path);
    return path;
  }
  TempDir dir;
};

// An npm installation in folder whose shim the search for programs accepts.
test_support::NpmInstall npmInstall(const TempDir& folder, bool withNode) {
  // When withNode is false, node stays nullopt and the install has no node.exe beside the shim, so
  // agentChild must fall back on the bare name "node.exe".
  std::optional<std::string> node;
  if (withNode) {
    node = folder.file("some-node.exe");
    // agentChild only checks that a regular file named node.exe sits beside the shim, so two bytes
    // are enough.
    EXPECT_TRUE(writeWholeFile(*node, "MZ"));
  }
  auto made = test_support::makeNpmInstall(folder.path(), node);
  // Without the execute bit, lookPath would not find the shim, and agentChild would return the
  // child unchanged instead of reading the shim.
  makeProgram(made.shim);
  return made;
}

TEST(AgentChild, NpmShimBecomesNodeWithTheShimsScript) {
  for (bool withNode : {true, false}) {
    TempDir folder;
    auto npm = npmInstall(folder, withNode);
    auto child = agentChild(npm.shim, kTaskArgs, true);
    ASSERT_TRUE(child) << child.error().message;
    // With node beside the shim, the program is that file's path. Without it, the program is the
    // bare name, left for the search path.
    EXPECT_EQ(child->program, withNode ? npm.node : "node.exe") << "node beside it comes first";
    // Expected args are the shim's script followed by every task argument. The shim's own path is
    // not among them.
    std::vector<std::string> want{npm.script};
    want.insert(want.end(), kTaskArgs.begin(), kTaskArgs.end());
    EXPECT_EQ(child->args, want);
    EXPECT_FALSE(child->batchFile);
    // Rewriting the program keeps the sanitizedEnv environment, so TERM=dumb is still present.
    EXPECT_NE(std::find(child->env.begin(), child->env.end(), "TERM=dumb"), child->env.end());
  }
}

TEST_F(AgentChildTest, OtherBatchFilesGoThroughCmdAndAreRefusedALineBreak) {
  // "AGENT.CMD" checks that the extension is lower-cased before it is compared.
  for (const char* name : {"agent.cmd", "agent.bat", "AGENT.CMD"}) {
    std::string agent = file(name, "@echo off\r\n\"%~dp0codex.exe\" %*\r\n");
    // The version arguments have no line break, so every one passes cmdCanCarry and the batch file
    // is accepted.
    auto version = agentChild(agent, kCodexVersionArgs, true);
    ASSERT_TRUE(version) << name << ": " << version.error().message;
    EXPECT_TRUE(version->batchFile) << name;
    EXPECT_EQ(version->program, agent);
    EXPECT_EQ(version->args, kCodexVersionArgs);

    auto task = agentChild(agent, kTaskArgs, true);
    ASSERT_FALSE(task) << name;
    EXPECT_EQ(task.error().message, kBatchAgentError);
    // A carriage return and a NUL are refused like a line feed. The length constructor keeps the
    // NUL, which a plain literal would end the string at.
    for (const std::string& arg : {std::string("a\rb"), std::string("a\0b", 3)}) {
      EXPECT_FALSE(agentChild(agent, {"exec", arg}, true)) << name;
    }
  }
}

TEST_F(AgentChildTest, ExecutablesAndOtherSystemsRunTheAgentAsItIs) {
  TempDir npmDir;
  auto npm = npmInstall(npmDir, true);
  // "codex.cmd.exe" counts only its last extension. Both shim cases run with batchFilesNeedCmd
  // false, and "absent.cmd" fails lookPath, so every case keeps the path and args as given.
  struct Case {
    std::string path;
    bool batchFilesNeedCmd;
  } cases[] = {
      {file("codex.exe", "MZ"), true},
      {file("codex.cmd.exe", "MZ"), true},
      {npm.shim, false},
      {file("plain.cmd", "@echo off\r\n"), false},
      {dir.file("absent.cmd"), true},  // runChild reports what is missing
  };
  for (const auto& c : cases) {
    auto child = agentChild(c.path, kTaskArgs, c.batchFilesNeedCmd);
    ASSERT_TRUE(child) << c.path;
    EXPECT_EQ(child->program, c.path);
    EXPECT_EQ(child->args, kTaskArgs) << c.path;
    EXPECT_FALSE(child->batchFile) << c.path;
  }
}

#ifdef _WIN32

// The short commands start what agentChild says, on this system's own rules.
class AgentRunTest : public ::testing::Test {
 protected:
  // Sets the test agent's variables in this process, because the children that runSmall starts
  // inherit them.
  void SetUp() override {
    for (const auto& entry : test_support::testAgentEnvironment(dir.file("plan.txt"))) {
      std::size_t eq = entry.find('=');
      ASSERT_TRUE(setEnv(entry.substr(0, eq), entry.substr(eq + 1)));
    }
    // The plan has the test agent log its arguments to agent.log and print "codex-cli 9.8.7",
    // which is what the checks below read.
    ASSERT_TRUE(writeWholeFile(dir.file("plan.txt"), "any log " + dir.file("agent.log") +
                                                         "\nany out codex-cli 9.8.7\\n\n"));
  }
  // Unsets the plan variable so that later tests in the process do not run with this test's plan.
  void TearDown() override { ASSERT_TRUE(unsetEnv("ZEVU_TEST_AGENT_PLAN")); }
  std::vector<test_support::AgentLogRecord> log() {
    return test_support::readAgentLog(dir.file("agent.log"));
  }

  TempDir dir;
  TempDir npmDir;
  test_support::RelayToTestAgent relay;
};

TEST_F(AgentRunTest, ShimStartsTheNodeBesideIt) {
  // The test agent stands in for node.exe: it then receives the script first.
  auto npm = test_support::makeNpmInstall(npmDir.path(), test_support::testAgentPath());
  auto got = runSmall(Context::background(), npm.shim, kCodexVersionArgs);
  EXPECT_EQ(got.error, std::nullopt);
  EXPECT_EQ(firstNonEmptyLine(got.output), "codex-cli 9.8.7");
  // Named without its folder, the agent is found on the search path by PATHEXT as codex.cmd.
  std::string oldPath = getEnv("PATH").value_or("");
  // PATH is restored right after the call and before any check, so that a failing assertion cannot
  // leave the changed PATH to later tests.
  ASSERT_TRUE(setEnv("PATH", npmDir.path() + ";" + oldPath));
  auto byName = runSmall(Context::background(), "codex", kCodexVersionArgs);
  ASSERT_TRUE(setEnv("PATH", oldPath));
  EXPECT_EQ(byName.error, std::nullopt);
  auto records = log();
  // There are two records, one per run, and both show node receiving the script before
  // "--version".
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_EQ(record.args, (std::vector<std::string>{npm.script, "--version"}));
  }
}

TEST_F(AgentRunTest, ShimWithoutNodeStartsNodeFromTheSearchPath) {
  auto npm = test_support::makeNpmInstall(npmDir.path(), std::nullopt);
  TempDir nodeDir;
  ASSERT_TRUE(
      fs::copy_file(toFsPath(test_support::testAgentPath()), toFsPath(nodeDir.file("node.exe"))));
  // A batch file named node on the path comes first, and must not be what runs.
  TempDir decoyDir;
  // The decoy exits with code 5, so if it were run, got.error would be set.
  ASSERT_TRUE(writeWholeFile(decoyDir.file("node.cmd"), "@exit 5\r\n"));
  std::string oldPath = getEnv("PATH").value_or("");
  ASSERT_TRUE(setEnv("PATH", decoyDir.path() + ";" + nodeDir.path() + ";" + oldPath));
  auto got = runSmall(Context::background(), npm.shim, kCodexLoginStatusArgs);
  ASSERT_TRUE(setEnv("PATH", oldPath));
  EXPECT_EQ(got.error, std::nullopt);
  auto records = log();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].args, (std::vector<std::string>{npm.script, "login", "status"}));
}

TEST_F(AgentRunTest, ShimStartsRealNodeJs) {
  auto node = test_support::windowsNode();
  if (!node) GTEST_SKIP() << "ZEVU_TEST_NODE_WIN names no node.exe (scripts/test.sh sets it)";
  auto npm = test_support::makeNpmInstall(npmDir.path(), node);
  auto got = runSmall(Context::background(), npm.shim, kCodexVersionArgs);
  EXPECT_EQ(got.error, std::nullopt) << got.output;
  EXPECT_EQ(firstNonEmptyLine(got.output), "codex-cli 9.8.7");
  auto records = log();
  ASSERT_EQ(records.size(), 1u);
  // Real node runs the script, which passes on only the agent's own arguments, so the record
  // carries no script path.
  EXPECT_EQ(records[0].args, kCodexVersionArgs);
}

TEST_F(AgentRunTest, OtherBatchFileRunsThroughCmdWithItsArgumentsIntact) {
  // The batch file starts this copy through "%~dp0", which is its own folder.
  ASSERT_TRUE(fs::copy_file(toFsPath(test_support::testAgentPath()),
                            toFsPath(npmDir.file("test-agent.exe"))));
  // The space in the name checks that the batch file's path is quoted for cmd.exe.
  std::string agent = npmDir.file("my agent.cmd");
  ASSERT_TRUE(writeWholeFile(agent, "@echo off\r\n\"%~dp0test-agent.exe\" %*\r\n"));
  auto version = runSmall(Context::background(), agent, kCodexVersionArgs);
  EXPECT_EQ(version.error, std::nullopt);
  EXPECT_EQ(firstNonEmptyLine(version.output), "codex-cli 9.8.7");
  // What cmd.exe acts on outside quotes. Wine's cmd.exe expands "%" where Windows' does not,
  // and Wine splits quotes doubled inside quotes by older rules than Windows: those cases are
  // left to the WindowsBatchCommandLine table.
  std::vector<std::string> args = {
      "", "two words", "^&|<>()", "!x!", "semi;comma,eq=", "caf\xC3\xA9", "dir\\", "*?"};
  auto got = runSmall(Context::background(), agent, args);
  EXPECT_EQ(got.error, std::nullopt);
  auto records = log();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].args, kCodexVersionArgs);
  // Every argument, including the empty one and cmd.exe's special characters, must reach the agent
  // unchanged.
  EXPECT_EQ(records[1].args, args);
}

// A name with no dot is no batch file to isBatchFile, so it starts as it is.
TEST_F(AgentRunTest, FileWithoutAnExtensionStartsAsGiven) {
  std::string agent = npmDir.file("codex-agent");
  ASSERT_TRUE(fs::copy_file(toFsPath(test_support::testAgentPath()), toFsPath(agent)));
  auto got = runSmall(Context::background(), agent, kCodexVersionArgs);
  EXPECT_EQ(got.error, std::nullopt);
  EXPECT_EQ(firstNonEmptyLine(got.output), "codex-cli 9.8.7");
}

#endif

}  // namespace
}  // namespace zevu
