// Whole arms with the agent installed as npm installs it on Windows, where its shim is a batch
// file that cmd.exe would cut a multi-line prompt short in.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent_launch.h"
#include "agent/codex_command.h"
#include "agent/testing/npm_install.h"
#include "agent/testing/test_agent.h"
#include "base/paths.h"
#include "platform/confined_directory.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "runs/arm.h"
#include "startup/testing/server_fixture.h"

namespace zevu {
namespace {

using test_support::AgentPlan;
using test_support::TempDir;
namespace fs = std::filesystem;

// What cmd.exe would act on or cut at, and what a code page would lose: all of it must arrive.
const std::string kHardPrompt =
    "Line one.\n\tQuoted \"inside\", escaped \\\" and \\\\\" too; 100% %PATH% !PATH! ^caret "
    "& | < > ( ) ; , = *?\r\n"
    "Jos\xC3\xA9 \xC3\x9Cnal \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 ends in a backslash \\";

// Runs the arm of key in the run folder at folder, held as the run driver holds it.
armReceipt runArmIn(const RunSetup& setup, const ContextPtr& ctx, const std::string& folder,
                    const std::string& key) {
  auto held = ConfinedDirectory::open(folder);
  if (!held) {
    ADD_FAILURE() << held.error().message;
    return armReceipt{};
  }
  return runArm(setup, ctx, *held, key);
}

class NpmAgentArmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(srv);
    ASSERT_TRUE(createDirectories(runFolder));
    srv->setup.bundle.conditions.Conditions.at("A").Prompt = kHardPrompt;
  }
  std::string armDir(const std::string& key) { return joinPath(runFolder, "arm-" + key); }

  // Runs arm A through an npm installation whose node.exe is nodeExe, and checks that the
  // script received the 14 arguments of the task run exactly (after its own path, when the
  // test agent stands in for node.exe and so sees the script as its first argument).
  void runThroughShim(const std::string& nodeExe, bool nodeIsTestAgent) {
    auto npm = test_support::makeNpmInstall(npmDir.path(), nodeExe);
    srv->setup.codexPath = npm.shim;
    AgentPlan plan("any final done\n");
    armReceipt r = runArmIn(srv->setup, Context::background(), runFolder, "A");
    EXPECT_EQ(r.Status, "completed") << r.Error.value_or("");
    EXPECT_EQ(r.FinalMessageSHA256, sha256Hex("done"));

    std::vector<std::string> want;
    if (nodeIsTestAgent) want.push_back(npm.script);
    auto task = taskRunArgs(armDir("A"), joinPath(armDir("A"), "final-message.txt"),
                            kHardPrompt +
                                "\n\nThe supplied task packet is TASK_PACKET.md in the current "
                                "assigned directory.");
    want.insert(want.end(), task.begin(), task.end());
    auto records = test_support::readAgentLog(plan.logPath());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].args, want);
  }

  TempDir out;
  // Users' folders have spaces and letters beyond ASCII; the arm's paths are arguments too.
  std::string runFolder = out.file("Jos\xC3\xA9 \xC3\x9Cnal run");
  std::unique_ptr<server> srv = test_support::makeTestServer(out.path());
  TempDir npmDir;
  test_support::RelayToTestAgent relay;
};

TEST_F(NpmAgentArmTest, RealNodeJsGetsEveryArgumentOfTheTaskRun) {
  // Node.js with a relay script to the test agent stands in for the agent's own script.
  auto node = test_support::windowsNode();
  if (!node) {
    GTEST_SKIP() << "ZEVU_TEST_NODE_WIN names no node.exe (scripts/test.sh sets it); the "
                    "agent's own Windows build cannot stand in, as it needs "
                    "bcryptprimitives.dll, which Wine 8 does not have";
  }
  runThroughShim(*node, false);
}

TEST_F(NpmAgentArmTest, NodeBesideTheShimGetsTheScriptAndEveryArgument) {
  runThroughShim(test_support::testAgentPath(), true);
}

TEST_F(NpmAgentArmTest, BatchFileThatIsNoShimIsRefusedAndNotStarted) {
  ASSERT_TRUE(fs::copy_file(toFsPath(test_support::testAgentPath()),
                            toFsPath(npmDir.file("test-agent.exe"))));
  std::string agent = npmDir.file("codex.cmd");
  ASSERT_TRUE(writeWholeFile(agent, "@echo off\r\n\"%~dp0test-agent.exe\" %*\r\n"));
  srv->setup.codexPath = agent;
  AgentPlan plan("any final done\n");
  armReceipt r = runArmIn(srv->setup, Context::background(), runFolder, "B");
  EXPECT_EQ(r.Status, "runner_error");
  EXPECT_EQ(r.Error, std::string(kBatchAgentError));
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_FALSE(fs::exists(toFsPath(plan.logPath()))) << "the agent was started";
  EXPECT_EQ(r.FinalMessageSHA256, std::nullopt);
  EXPECT_EQ(r.Score.TaskDetail.size(), 10u) << "a refused arm is still scored";
}

}  // namespace
}  // namespace zevu

#endif
