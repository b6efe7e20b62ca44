/*
 * Drives runArm end to end against a scripted test agent and checks what each arm leaves behind:
 * the receipt's status, exit code, error, digests and score, the files in the arm directory, and
 * the arguments and environment the agent was started with. Each ArmTest case gets a fresh
 * temporary folder, test server and run folder. It builds an AgentPlan, whose plan text the test
 * agent follows, runs one arm through runArmIn, and reads the agent's record of calls through
 * plan.logPath() where it needs it. The ArmSteps cases call scrubLocalPaths, recordCombinedLog and
 * exitCode directly on hand-built values.
 */
#include <algorithm>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "agent/codex_command.h"
#include "agent/test_agent/plan_text.h"
#include "agent/testing/test_agent.h"
#include "base/paths.h"
#include "platform/confined_directory.h"
#include "platform/digest.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "runs/arm.h"
#include "runs/scoring.h"
#include "startup/testing/server_fixture.h"

namespace zevu {
namespace {

using test_support::AgentPlan;
using test_support::TempDir;
namespace fs = std::filesystem;

// Builds one plan line that has the test agent write bytes at rel inside its arm directory; the
// bytes are escaped so that, newlines included, they stay on the single line the plan reads.
std::string fileLine(const std::string& rel, std::string_view bytes) {
  return "exec file " + rel + " " + test_agent::escapeText(bytes) + "\n";
}

// Paths are kept as strings here, so they go through toFsPath before std::filesystem sees them.
bool exists(const std::string& path) { return fs::exists(toFsPath(path)); }

// Runs the arm of key in the run folder at folder, held as the run driver holds it.
armReceipt runArmIn(const RunSetup& setup, const ContextPtr& ctx, const std::string& folder,
                    const std::string& key) {
  // A folder that cannot be opened becomes a test failure and an empty receipt, so the caller's
  // expectations fail rather than dereferencing a missing handle.
  auto held = ConfinedDirectory::open(folder);
  if (!held) {
    ADD_FAILURE() << held.error().message;
    return armReceipt{};
  }
  return runArm(setup, ctx, *held, key);
}

// Members are initialised in declaration order: out must come first, because runFolder and the
// server are both placed under its path.
class ArmTest : public ::testing::Test {
 protected:
  TempDir out;
  std::string runFolder = out.file("run");
  std::unique_ptr<server> srv = test_support::makeTestServer(out.path());
  // ASSERT in SetUp stops the test body from running when the server or the run folder could not
  // be made.
  void SetUp() override {
    ASSERT_TRUE(srv);
    ASSERT_TRUE(createDirectories(runFolder));
  }
  // Mirrors the "arm-" + key naming that openArmFolder uses.
  std::string armDir(const std::string& key) { return joinPath(runFolder, "arm-" + key); }
};

TEST_F(ArmTest, CompletedArmIsRecordedDigestedAndScored) {
  std::string answers =
      srv->setup.bundle.answerKey;  // the key has the very shape of a perfect answers file
  // Stdout carries a model line and stderr carries the token count written with a thousands comma;
  // the agent then writes a perfect answers file and the T5 artifact, and ends with a final
  // message.
  AgentPlan plan(
      "exec out header\\nmodel: gpt-test\\n\n"
      "exec err tokens used\\n1,290\\n\n" +
      fileLine("answers.json", answers) + fileLine("artifacts/t5.txt", kT5Artifact) +
      "exec final all done\n");
  // A secret-looking variable is set in the test process so the environment checks below can prove
  // it is not passed to the agent; it is unset right after the run so later tests do not see it.
  ASSERT_TRUE(setEnv("OpenAI_Api_Key", "must-not-reach-the-agent"));
  armReceipt r = runArmIn(srv->setup, Context::background(), runFolder, "A");
  ASSERT_TRUE(unsetEnv("OpenAI_Api_Key"));

  EXPECT_EQ(r.Arm, "A");
  EXPECT_EQ(r.Label, srv->setup.bundle.conditions.Conditions.at("A").Label);
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Error, std::nullopt);
  // "1,290" on stderr is read as 1290, so the comma is dropped rather than ending the number.
  EXPECT_EQ(r.ReportedTokens, 1290);
  EXPECT_EQ(r.ObservedModel, "gpt-test");
  auto log = readWholeFile(joinPath(armDir("A"), "codex-combined.log"));
  ASSERT_TRUE(log);
  // The recorded digest must match the log's bytes as they are on disk, not bytes held in memory.
  EXPECT_EQ(r.CombinedLogSHA256, sha256Hex(*log));
  EXPECT_NE(log->find("tokens used"), std::string::npos) << "both streams land in one log";
  EXPECT_EQ(r.FinalMessageSHA256, sha256Hex("all done"));
  EXPECT_EQ(readWholeFile(joinPath(armDir("A"), "TASK_PACKET.md")).value_or(""),
            srv->setup.bundle.taskPacket);
  // Perfect answers plus the expected T5 artifact score 11 points in total.
  EXPECT_EQ(r.Score.TotalPoints, 11);
  EXPECT_FALSE(exists(joinPath(armDir("A"), ".agents"))) << "only D gets the skill";

  auto records = test_support::readAgentLog(plan.logPath());
  // Exactly one agent invocation: the arm starts the agent once and makes no extra calls.
  ASSERT_EQ(records.size(), 1u);
  // The prompt is the condition's own prompt followed by a sentence pointing the agent at the task
  // packet.
  std::string prompt = srv->setup.bundle.conditions.Conditions.at("A").Prompt +
                       "\n\nThe supplied task packet is TASK_PACKET.md in the current assigned "
                       "directory.";
  // The vector itself is pinned beside taskRunArgs; here the arm must pass it unchanged.
  auto want = taskRunArgs(armDir("A"), joinPath(armDir("A"), "final-message.txt"), prompt);
  EXPECT_EQ(records[0].args, want);
  const auto& env = records[0].env;
  // Both variables must be present; they are checked by value, not by position, so the check holds
  // on every platform.
  EXPECT_NE(std::find(env.begin(), env.end(), "TERM=dumb"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "NO_COLOR=1"), env.end());
  // No entry may carry the secret's value under any name, not only under the variable it was set
  // as.
  for (const auto& entry : env)
    EXPECT_EQ(entry.find("must-not-reach-the-agent"), std::string::npos);
#ifndef _WIN32
  // Windows hands a child its environment sorted by name; elsewhere the order is kept.
  ASSERT_GE(env.size(), 2u);
  // Outside Windows the two variables end the list, in this order.
  EXPECT_EQ(env[env.size() - 2], "TERM=dumb");
  EXPECT_EQ(env.back(), "NO_COLOR=1");
#endif
}

TEST_F(ArmTest, SkillConditionGetsAByteForByteCopyOfTheSkillTree) {
  // An empty plan: the agent does nothing, so whatever is under .agents was put there by the arm
  // before the launch.
  AgentPlan plan("");
  armReceipt r = runArmIn(srv->setup, Context::background(), runFolder, "D");
  EXPECT_EQ(r.Status, "completed");
  std::string dest = joinPath(armDir("D"), ".agents/skills/apply-zevu-deep");
  std::vector<std::string> seen;
  // Walks the source skill tree and checks each entry at the same relative place under dest:
  // directories must exist and files must match byte for byte.
  ASSERT_TRUE(srv->setup.bundle.resources.walk(
      "upstream/apply-zevu-deep", [&](const std::string& rel, bool dir) {
        seen.push_back(rel);
        // The walk reports the tree's own root as ".", which maps to dest itself.
        std::string target = rel == "." ? dest : joinPath(dest, rel);
        if (dir) {
          EXPECT_TRUE(fs::is_directory(toFsPath(target))) << rel;
        } else {
          // A missing copy reads as "<missing>" while a missing source reads as "", so a copy that
          // is absent never equals an empty source file.
          EXPECT_EQ(
              readWholeFile(target).value_or("<missing>"),
              srv->setup.bundle.resources.readFile("upstream/apply-zevu-deep/" + rel).value_or(""))
              << rel;
        }
        return Status{};
      }));
  // At least the root and one entry were visited, so the walk did not pass by seeing nothing.
  EXPECT_GE(seen.size(), 2u);
}

TEST_F(ArmTest, AgentThatPrintsNothingAndLeavesNothing) {
  AgentPlan plan("");
  armReceipt r = runArmIn(srv->setup, Context::background(), runFolder, "B");
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(r.CombinedLogSHA256, sha256Hex(""));
  // value_or("x") tells a log that was never written apart from one written empty.
  EXPECT_EQ(readWholeFile(joinPath(armDir("B"), "codex-combined.log")).value_or("x"), "");
  EXPECT_EQ(r.ReportedTokens, std::nullopt);
  EXPECT_EQ(r.ObservedModel, std::nullopt);
  EXPECT_EQ(r.FinalMessageSHA256, std::nullopt);
  EXPECT_FALSE(r.Score.AnswerFile);
  // Even with no answers file the score holds a detail entry for each of the ten tasks.
  EXPECT_EQ(r.Score.TaskDetail.size(), 10u) << "every launched arm is scored";
}

// A directory the agent leaves at the log's name, even one holding links out of the arm, cannot
// keep the log from being written or make the receipt's digest disagree with the disk.
TEST_F(ArmTest, DirectoryAtTheLogsNameGivesWayToTheLog) {
  TempDir elsewhere;
  const std::string victim = elsewhere.file("victim.txt");
  const std::string victimDir = elsewhere.file("dir");
  ASSERT_TRUE(writeWholeFile(victim, "outside bytes"));
  ASSERT_TRUE(createDirectories(victimDir));
  ASSERT_TRUE(writeWholeFile(joinPath(victimDir, "kept.txt"), "kept bytes"));
  std::error_code ec;
  // Whether this system lets the test make a symlink at all decides whether the agent's plan also
  // plants links.
  fs::create_symlink(toFsPath(victim), toFsPath(elsewhere.file("probe")), ec);
  const bool symlinks = !ec;

  // The agent makes a directory tree at the log's own name, with files in it and, where possible,
  // links that point outside the arm.
  std::string plan =
      "exec out agent output\\n\n"
      "exec mkdir codex-combined.log/nested/deeper\n" +
      fileLine("codex-combined.log/a.txt", "planted") +
      fileLine("codex-combined.log/nested/b.txt", "planted");
  if (symlinks) {
    plan += "exec symlink codex-combined.log/nested/to-file " + victim + "\n";
    plan += "exec symlink codex-combined.log/nested/to-dir " + victimDir + "\n";
  }
  AgentPlan agent(plan);
  armReceipt r = runArmIn(srv->setup, Context::background(), runFolder, "A");

  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(r.Error, std::nullopt);
  auto log = readWholeFile(joinPath(armDir("A"), "codex-combined.log"));
  ASSERT_TRUE(log) << log.error().message;
  // The log holds only what the agent printed; nothing planted under that name survives.
  EXPECT_EQ(*log, "agent output\n");
  EXPECT_EQ(r.CombinedLogSHA256, sha256Hex(*log));
  // The bytes the links pointed at are untouched, so clearing the planted tree did not follow the
  // links out of the arm.
  EXPECT_EQ(readWholeFile(victim).value_or("<error>"), "outside bytes");
  EXPECT_EQ(readWholeFile(joinPath(victimDir, "kept.txt")).value_or("<error>"), "kept bytes");
  // The skip comes after the checks, so they still run; the test is only reported as skipped when
  // no links could be planted.
  if (!symlinks) GTEST_SKIP() << "this system does not let the agent create symbolic links";
}

// An agent that removes its own arm directory leaves nothing for the log to be written to and
// nothing to score: its arm is charged as one whose folder was moved, with no digest, and no
// log is written anywhere. On Windows the arm's open handle leaves the directory only marked for
// deletion. That a log which cannot be written leaves no digest is shown by
// ArmSteps.RecordCombinedLog.
TEST_F(ArmTest, AgentThatRemovesItsOwnFolderLeavesNothingScored) {
#ifdef _WIN32
  GTEST_SKIP() << "an arm directory held open is not reliably gone on Windows";
#endif
  // rmtree . removes the agent's working directory, which is the arm directory itself.
  AgentPlan agent("exec out agent output\\n\nexec rmtree .\n");
  armReceipt r = runArmIn(srv->setup, Context::background(), runFolder, "A");
  EXPECT_EQ(r.Status, "runner_error");
  EXPECT_EQ(r.ExitCode, 0) << "the agent itself succeeded";
  EXPECT_EQ(r.Error, "the agent moved or replaced its arm folder");
  // An empty digest means no log was recorded.
  EXPECT_EQ(r.CombinedLogSHA256, "");
  EXPECT_FALSE(exists(armDir("A")));
  EXPECT_TRUE(r.Score.TaskDetail.empty()) << "the default score";
}

// Each case runs arm C again in the same run folder, one case after another.
TEST_F(ArmTest, FailuresOfTheAgentCall) {
  struct Case {
    std::string plan;
    std::string status;
    std::int64_t exitCode;
    std::string error;
  } cases[] = {
      {"exec out tokens used 12\nexec exit 3\n", "runner_error", 3, "exit status 3"},
#ifdef _WIN32
      {"exec exit 65535\n", "runner_error", 65535, "exit status 65535"},
      {"exec exit 65536\n", "runner_error", 65536, "exit status 0x10000"},
      {"exec exit 0xC0000005\n", "runner_error", 0xC0000005, "exit status 0xc0000005"},
#else
      {"exec exit 255\n", "runner_error", 255, "exit status 255"},
      {"exec raise KILL\n", "runner_error", -1, "signal: killed"},
#endif
      {"exec mkdir answers.json\nexec mkdir artifacts/t5.txt\nexec exit 1\n", "runner_error", 1,
       "exit status 1"},
      // The agent's backend answered 429: said beside the exit status.
      {"exec usage-limit account\n", "runner_error", 1,
       "exit status 1; the agent's usage limit was reached"},
      {"exec usage-limit retries\n", "runner_error", 1,
       "exit status 1; the agent's usage limit was reached"},
  };
  // Whatever the failure, each case is still scored across all ten tasks. On Windows, statuses
  // above 65535 are written in lower-case hex (65536 as 0x10000), and on other systems a signal
  // gives exit code -1 with the signal named.
  for (const auto& c : cases) {
    AgentPlan plan(c.plan);
    armReceipt r = runArmIn(srv->setup, Context::background(), runFolder, "C");
    EXPECT_EQ(r.Status, c.status) << c.plan;
    EXPECT_EQ(r.ExitCode, c.exitCode) << c.plan;
    EXPECT_EQ(r.Error, c.error) << c.plan;
    EXPECT_EQ(r.Score.TaskDetail.size(), 10u);
  }
}

TEST_F(ArmTest, LaunchFailureIsARunnerErrorWithLocalPathsHidden) {
  // An agent path inside the run folder shows up in the launch error; it must not leak.
  std::string missing = joinPath(runFolder, "no-such-agent");
  // The agent binary is made to point at a missing file inside the run folder, so a launch error
  // that quoted the path would expose the local run folder.
  srv->setup.codexPath = missing;
  AgentPlan plan("");
  armReceipt r = runArmIn(srv->setup, Context::background(), runFolder, "A");
  EXPECT_EQ(r.Status, "runner_error");
  // -1 stands for no exit code, since no process ever ran.
  EXPECT_EQ(r.ExitCode, -1);
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->find(runFolder), std::string::npos) << *r.Error;
  EXPECT_EQ(r.Score.TaskDetail.size(), 10u);
}

TEST_F(ArmTest, CancelledBeforeAndDuringTheAgentCall) {
  // A sleep far longer than the 20000 ms bound checked below, so only cancellation can end this
  // run in time.
  AgentPlan plan("exec sleep 30000\n");
  auto before = Context::withCancel(Context::background());
  // Already cancelled before runArm is called: the arm is cancelled before or at the launch and is
  // still scored.
  before->cancel();
  armReceipt r = runArmIn(srv->setup, before, runFolder, "A");
  EXPECT_EQ(r.Status, "cancelled");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Error, "cancelled by visitor");
  EXPECT_EQ(r.Score.TaskDetail.size(), 10u) << "a cancelled arm is still scored";

  auto during = Context::withCancel(Context::background());
  // Cancels from another thread 300 ms into the run, while the agent is asleep.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    during->cancel();
  });
  armReceipt r2 = runArmIn(srv->setup, during, runFolder, "B");
  // Joined before the checks; a std::thread still joinable at destruction would terminate the
  // program.
  canceller.join();
  EXPECT_EQ(r2.Status, "cancelled");
  EXPECT_EQ(r2.Error, "cancelled by visitor");
#ifdef _WIN32
  EXPECT_EQ(r2.ExitCode, 1);
#else
  EXPECT_EQ(r2.ExitCode, -1) << "a child ended by a signal has no exit status";
#endif
  // Well under the planned sleep, which shows the agent was stopped rather than left to finish.
  EXPECT_LT(r2.DurationMS, 20000);
}

TEST_F(ArmTest, ExitZeroAfterCancelIsCompleted) {
  AgentPlan plan("exec sleep 10\n");
  auto ctx = Context::withCancel(Context::background());
  // Cancelled after the agent has already finished: the outcome stands.
  armReceipt r = runArmIn(srv->setup, ctx, runFolder, "A");
  // Cancelling after runArm has returned cannot change the receipt already made.
  ctx->cancel();
  EXPECT_EQ(r.Status, "completed");
}

TEST_F(ArmTest, PreparationFailuresAreEnvironmentFailures) {
  AgentPlan plan("");
  // The run folder gone after it was opened: no arm directory can be made in it. On Windows a
  // folder held open is only marked for deletion, and Wine still makes entries in it.
#ifndef _WIN32
  const std::string gone = out.file("gone");
  ASSERT_TRUE(createDirectories(gone));
  // The run folder is held open and then removed, so runArm gets a live handle to a folder that is
  // gone.
  auto held = ConfinedDirectory::open(gone);
  ASSERT_TRUE(held);
  std::error_code ec;
  fs::remove(toFsPath(gone), ec);
  ASSERT_FALSE(ec) << ec.message();
  // runArm is called directly because runArmIn would reopen the folder by its path, which no
  // longer exists.
  armReceipt r = runArm(srv->setup, Context::background(), *held, "A");
  EXPECT_EQ(r.Status, "environment_failure");
  EXPECT_EQ(r.Error, "could not create arm directory");
  EXPECT_EQ(r.ExitCode, -1);
  // Nothing was launched: the duration is zero, no digest is recorded and the score is the default
  // one, yet the label is still filled from the condition.
  EXPECT_EQ(r.DurationMS, 0);
  EXPECT_EQ(r.CombinedLogSHA256, "");
  EXPECT_TRUE(r.Score.TaskDetail.empty());
  EXPECT_EQ(r.Label, srv->setup.bundle.conditions.Conditions.at("A").Label);
#endif

  // The skill tree gone from the resources after start.
  TempDir copy;
  // The resources are copied and the bundle is pointed at the copy, so removing the skill tree
  // leaves the fixture's own resources as they were.
  fs::copy(toFsPath(srv->setup.bundle.resources.root()), toFsPath(copy.path()),
           fs::copy_options::recursive);
  srv->setup.bundle.resources = ResourcesView(copy.path());
  fs::remove_all(toFsPath(copy.file("upstream/apply-zevu-deep")));
  armReceipt d = runArmIn(srv->setup, Context::background(), runFolder, "D");
  EXPECT_EQ(d.Status, "environment_failure");
  EXPECT_EQ(d.Error, "could not materialize frozen ZEVU Skill");
  EXPECT_EQ(d.ExitCode, -1);
  EXPECT_TRUE(d.Score.TaskDetail.empty());
  // No agent was started when preparation failed.
  EXPECT_EQ(test_support::readAgentLog(plan.logPath()).size(), 0u) << "no agent was started";
}

TEST(ArmSteps, ScrubLocalPaths) {
  // "/r/run/arm-A/x" becomes the marker followed by "/x", not the marker followed by "/arm-A/x",
  // so the longer listed path wins there.
  EXPECT_EQ(
      scrubLocalPaths("open /r/run/arm-A/x: no; /r/run/y; /r/run", {"/r/run/arm-A", "/r/run"}),
      "open <LOCAL_RUN_DIR>/x: no; <LOCAL_RUN_DIR>/y; <LOCAL_RUN_DIR>");
  // Matches do not overlap ("aaaa" holds "aa" twice), and an empty path in the list is ignored
  // rather than matching everywhere.
  EXPECT_EQ(scrubLocalPaths("aaaa", {"aa", ""}), "<LOCAL_RUN_DIR><LOCAL_RUN_DIR>");
  // A path that does not occur leaves the text as it was.
  EXPECT_EQ(scrubLocalPaths("/usr/bin/codex failed", {"", "/r"}), "/usr/bin/codex failed");
}

// A log that could not be written leaves no digest behind, and the arm says why; its status
// stays one the record allows with an error.
TEST(ArmSteps, RecordCombinedLog) {
  // Each case gives a starting receipt and whether the write succeeded, then the status, error and
  // digest expected afterward.
  const std::string output = "agent output\n";
  struct Case {
    std::string_view status;
    std::int64_t exitCode;
    std::optional<std::string> error;
    bool written;
    std::string_view wantStatus;
    std::optional<std::string> wantError;
  } cases[] = {
      {armStatus::kCompleted, 0, std::nullopt, true, armStatus::kCompleted, std::nullopt},
      {armStatus::kRunnerError, 3, "exit status 3", true, armStatus::kRunnerError, "exit status 3"},
      {armStatus::kCompleted, 0, std::nullopt, false, armStatus::kRunnerError,
       "could not write the agent's log"},
      {armStatus::kRunnerError, 3, "exit status 3", false, armStatus::kRunnerError,
       "exit status 3; could not write the agent's log"},
      {armStatus::kCancelled, -1, "cancelled by visitor", false, armStatus::kCancelled,
       "cancelled by visitor; could not write the agent's log"},
  };
  for (const auto& c : cases) {
    armReceipt r;
    r.Status = c.status;
    r.ExitCode = c.exitCode;
    r.Error = c.error;
    Status written;
    // A default Status is success; a failed one stands for a log that could not be created.
    if (!c.written) written = fail("create codex-combined.log: Permission denied");
    recordCombinedLog(r, written, output);
    // The trace names the case, so a failure shows which row broke.
    SCOPED_TRACE(std::string(c.status) + (c.written ? ", written" : ", not written"));
    EXPECT_EQ(r.Status, c.wantStatus);
    EXPECT_EQ(r.Error, c.wantError);
    EXPECT_EQ(r.ExitCode, c.exitCode) << "the agent's own exit code stands";
    EXPECT_EQ(r.CombinedLogSHA256, c.written ? sha256Hex(output) : "");
  }
}

TEST(ArmSteps, ExitCode) {
  ChildOutcome ok;
  ok.exitStatus = 0;
  EXPECT_EQ(exitCode(ok), -1);
  ChildOutcome bad;
  bad.exitStatus = 0xC0000005u;
  bad.error = "exit status 0xc0000005";
  // 0xC0000005 comes back whole as a positive 64-bit value, not as a negative 32-bit one.
  EXPECT_EQ(exitCode(bad), 0xC0000005LL);
  ChildOutcome signalled;
  signalled.error = "signal: killed";
  EXPECT_EQ(exitCode(signalled), -1);
}

}  // namespace
}  // namespace zevu
