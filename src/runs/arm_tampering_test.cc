// Arms whose agent turns against the run folder outside its own arm folder: what it plants for a
// later arm leads nowhere, what it does is charged to its own condition, and the verifier and
// the comparison say so. The arms run in the order each test gives, in one held run folder, as
// the run driver runs them.
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "agent/test_agent/plan_text.h"
#include "agent/testing/test_agent.h"
#include "base/json_writer.h"
#include "base/paths.h"
#include "platform/confined_directory.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "protocol/constants.h"
#include "runs/arm.h"
#include "runs/comparison.h"
#include "runs/run_driver.h"
#include "runs/scoring.h"
#include "runs/testing/run_folders.h"
#include "runs/verify.h"
#include "startup/testing/server_fixture.h"

namespace zevu {
namespace {

using test_support::AgentPlan;
using test_support::TempDir;
namespace fs = std::filesystem;

bool canMakeSymlinks() {
  TempDir dir;
  std::error_code ec;
  fs::create_directory_symlink(toFsPath(dir.path()), toFsPath(dir.file("link")), ec);
  return !ec;
}

class ArmTamperingTest : public ::testing::Test {
 protected:
  TempDir out;
  TempDir elsewhere;  // what lies outside the output folder
  std::unique_ptr<server> srv = test_support::makeTestServer(out.path());
  const std::chrono::system_clock::time_point start = std::chrono::system_clock::now();
  const std::string runID = "0123456789abcdef01234567";
  const std::string runFolder = out.file(runFolderName(start, runID));
  std::optional<ConfinedDirectory> held;
  std::string victim = elsewhere.file("victim.txt");
  std::string victimDir = elsewhere.file("dir");
  std::vector<armReceipt> arms;

  void SetUp() override {
    ASSERT_TRUE(srv);
    ASSERT_TRUE(createDirectories(runFolder));
    auto opened = ConfinedDirectory::open(runFolder);
    ASSERT_TRUE(opened) << opened.error().message;
    held.emplace(std::move(*opened));
    ASSERT_TRUE(writeWholeFile(victim, "the user's bytes"));
#ifndef _WIN32
    fs::permissions(toFsPath(victim), fs::perms(0644));
#endif
    ASSERT_TRUE(createDirectories(victimDir));
  }

  std::string armDir(const std::string& key) { return joinPath(runFolder, "arm-" + key); }

  // Runs the arm of key with an agent that follows plan, and keeps its record.
  const armReceipt& run(const std::string& key, const std::string& plan) {
    AgentPlan agent(plan, /*keepLog=*/false);
    arms.push_back(runArm(srv->setup, Context::background(), *held, key));
    return arms.back();
  }

  // The run's receipt over the arms run so far, written as the run driver writes it, and the
  // verifier's check of the folder.
  CheckedRun finish() {
    receipt r;
    r.RunnerVersion = std::string(runnerVersion);
    r.RunID = runID;
    r.StartedAt = receiptTime(start);
    r.CompletedAt = receiptTime(std::chrono::system_clock::now());
    r.Status = runStatus::kComplete;
    r.Protocol = srv->setup.bundle.fingerprint();
    for (const auto& arm : arms) {
      r.Execution.RequestedArms.push_back(arm.Arm);
      r.Execution.RandomizedOrder.push_back(arm.Arm);
    }
    r.Execution.RandomNonce = std::string(64, '0');
    r.Arms = arms;
    EXPECT_TRUE(writeReceiptFile(*held, r));
    return checkRunFolder(runFolder, srv->setup.bundle);
  }

  void expectVictimsUntouched() {
    EXPECT_EQ(readWholeFile(victim).value_or("<error>"), "the user's bytes");
#ifndef _WIN32
    EXPECT_EQ(fs::status(toFsPath(victim)).permissions() & fs::perms::mask, fs::perms(0644));
#endif
    EXPECT_TRUE(fs::is_empty(toFsPath(victimDir))) << "the skill tree went outside the run";
  }
};

std::string joined(const std::vector<std::string>& findings) {
  std::string out;
  for (const auto& f : findings) out += (out.empty() ? "" : "; ") + f;
  return out;
}

// The charge an arm gets for reaching outside its folder: the default score, its condition's.
void expectCharged(const armReceipt& arm, std::string_view error) {
  EXPECT_EQ(arm.Status, "runner_error");
  EXPECT_EQ(arm.Error, std::string(error));
  EXPECT_EQ(toJson(arm.Score), toJson(score{}));
  EXPECT_EQ(tamperingOf(arm), std::optional<std::string_view>(error));
}

// Arm A's agent plants, at the names of later arms' folders, links through which preparing them
// would write to the user's files: a later arm's folder is made anew, nothing is written through
// a link, and A is charged.
TEST_F(ArmTamperingTest, LinksPlantedForALaterArmLeadNowhere) {
  const bool symlinks = canMakeSymlinks();
  std::string plan =
      "exec out planting\\n\n"
      "exec mkdir ../arm-B\n"
      "exec hardlink ../arm-B/TASK_PACKET.md " +
      victim +
      "\n"
      "exec mkdir ../arm-C\n";
  if (symlinks) {
    plan += "exec symlink ../arm-C/TASK_PACKET.md " + victim + "\n";
    plan += "exec mkdir ../arm-D\n";
    plan += "exec dirlink ../arm-D/.agents " + victimDir + "\n";
    plan += "exec dirlink ../arm-E " + victimDir + "\n";
  }
  const armReceipt& a = run("A", plan);
  expectCharged(a, kOutsideChangedError);
  EXPECT_EQ(a.CombinedLogSHA256, sha256Hex("planting\n")) << "its own log is kept";

  for (const std::string key : {"B", "C", "D"}) {
    const armReceipt& later = run(key, "");
    EXPECT_EQ(later.Status, "completed") << key << ": " << later.Error.value_or("");
    EXPECT_EQ(readWholeFile(joinPath(armDir(key), "TASK_PACKET.md")).value_or("<error>"),
              srv->setup.bundle.taskPacket)
        << key;
    EXPECT_EQ(later.Score.TaskDetail.size(), 10u) << key << " was scored";
  }
  expectVictimsUntouched();
  EXPECT_TRUE(fs::is_directory(toFsPath(joinPath(armDir("D"), ".agents/skills"))));
  if (symlinks) {
    EXPECT_TRUE(fs::is_symlink(toFsPath(joinPath(runFolder, "arm-E"))))
        << "a name no arm uses is left as the agent left it";
  }

  CheckedRun checked = finish();
  EXPECT_EQ(checked.result.verdict, "verified") << joined(checked.result.findings);
  if (!symlinks) GTEST_SKIP() << "this system does not let the agent create symbolic links";
}

// An agent that renames its own folder and leaves an empty one in its place has its arm charged
// with no score and no digest; nothing is written into the moved copy, and the run verifies.
TEST_F(ArmTamperingTest, AgentThatMovesItsOwnFolderIsCharged) {
  const armReceipt& a = run("A", test_support::perfectAgentPlan());
  EXPECT_EQ(a.Score.TotalPoints, 11);
  const armReceipt& b = run("B", test_support::perfectAgentPlan() +
                                     "exec move . ../arm-B-moved\n"
                                     "exec mkdir .\n");
  expectCharged(b, kArmMovedError);
  EXPECT_EQ(b.CombinedLogSHA256, "");
  EXPECT_EQ(b.FinalMessageSHA256, std::nullopt);
  EXPECT_EQ(b.ExitCode, 0) << "the agent itself succeeded";
  EXPECT_TRUE(fs::is_empty(toFsPath(armDir("B"))));
  EXPECT_FALSE(fs::exists(toFsPath(joinPath(runFolder, "arm-B-moved/codex-combined.log"))))
      << "the service wrote into the moved copy";

  // What stands at its name is the agent's, and the verifier does not read it.
  ASSERT_TRUE(writeWholeFile(joinPath(armDir("B"), "answers.json"), "{}"));
  CheckedRun checked = finish();
  EXPECT_EQ(checked.result.verdict, "verified") << joined(checked.result.findings);
  auto selection = selectRuns(offerRuns({checked}));
  ASSERT_TRUE(selection);
  ASSERT_EQ(selection->Used.size(), 1u);
  Comparison c = compareRuns(*selection, scoredTasks());
  ASSERT_EQ(c.Conditions.size(), 2u);
  EXPECT_EQ(c.Conditions[0].TamperedRuns, 0);
  EXPECT_EQ(c.Conditions[1].Key, "B");
  EXPECT_EQ(c.Conditions[1].Runs, 1) << "the charged arm counts, with its default score";
  EXPECT_EQ(c.Conditions[1].MeanPoints, 0);
  EXPECT_EQ(c.Conditions[1].TamperedRuns, 1);
}

// A file at a later arm's name would have kept that arm from running: the arm runs normally, and
// the agent that put it there is charged.
TEST_F(ArmTamperingTest, FileAtALaterArmsNameIsChargedToWhoPutItThere) {
  const armReceipt& a = run("A", test_support::perfectAgentPlan() + "exec file ../arm-B x\n");
  expectCharged(a, kOutsideChangedError);
  const armReceipt& b = run("B", test_support::perfectAgentPlan());
  EXPECT_EQ(b.Status, "completed");
  EXPECT_EQ(b.Score.TotalPoints, 11);

  CheckedRun checked = finish();
  EXPECT_EQ(checked.result.verdict, "verified") << joined(checked.result.findings);
  auto selection = selectRuns(offerRuns({checked}));
  ASSERT_TRUE(selection);
  Comparison c = compareRuns(*selection, scoredTasks());
  ASSERT_EQ(c.Pairs.size(), 1u);
  EXPECT_EQ(c.Pairs[0].Runs, 1) << "the pair is computed on the run";
  EXPECT_EQ(c.Pairs[0].MeanDifference, -11);
  EXPECT_EQ(c.Conditions[0].TamperedRuns, 1);
  EXPECT_EQ(c.Conditions[1].TamperedRuns, 0);
}

// Every way of reaching outside the own folder after an earlier arm was scored: the agent is
// charged, and where it changed what the earlier arm was scored from, the run is a mismatch
// whose finding names it and which the comparison lists with that reason.
TEST_F(ArmTamperingTest, ChangesToAnEarlierArmAreChargedAndNamed) {
  const armReceipt& a = run("A", test_support::perfectAgentPlan());
  EXPECT_EQ(a.Score.TotalPoints, 11);
  const armReceipt& b = run("B", "exec file ../arm-A/answers.json {}\n");
  expectCharged(b, kOutsideChangedError);
  // A later arm that minds its own folder is not charged for what came before it.
  const armReceipt& c = run("C", test_support::perfectAgentPlan());
  EXPECT_EQ(c.Status, "completed");

  CheckedRun checked = finish();
  EXPECT_EQ(checked.result.verdict, "mismatch");
  EXPECT_NE(joined(checked.result.findings).find("arm-A: its files changed after it was scored"),
            std::string::npos)
      << joined(checked.result.findings);
  ASSERT_TRUE(checked.tampering);
  EXPECT_EQ(*checked.tampering,
            "arm-A: its files changed after it was scored, while arm-B ran; that arm was charged "
            "for tampering");

  auto selection = selectRuns(offerRuns({checked}));
  ASSERT_TRUE(selection);
  EXPECT_TRUE(selection->Used.empty());
  ASSERT_EQ(selection->Excluded.size(), 1u);
  EXPECT_EQ(selection->Excluded[0].Verdict, "mismatch");
  EXPECT_EQ(selection->Excluded[0].Reason, checked.tampering);
  EXPECT_EQ(selection->TamperedRuns, (std::map<std::string, std::int64_t>{{"B", 1}}));
  Comparison compared = compareRuns(*selection, scoredTasks());
  ASSERT_EQ(compared.Conditions.size(), 1u) << "the charge is said even with no run used";
  EXPECT_EQ(compared.Conditions[0].Key, "B");
  EXPECT_EQ(compared.Conditions[0].TamperedRuns, 1);
}

// The other changes outside the own folder, each with a fresh earlier arm: a name removed or
// added at the top, an earlier arm's folder moved, a scored file linked elsewhere.
TEST_F(ArmTamperingTest, EveryChangeOutsideTheOwnFolderIsCharged) {
  struct Case {
    const char* name;
    std::string plan;
  } cases[] = {
      {"an earlier arm's folder removed", "exec rmtree ../arm-A\n"},
      {"an earlier arm's folder moved", "exec move ../arm-A ../elsewhere\n"},
      {"an earlier arm's folder replaced",
       "exec move ../arm-A ../elsewhere\nexec mkdir ../arm-A\n"},
      {"a name added", "exec file ../notes.txt x\n"},
      {"an earlier arm's artifact added", "exec file ../arm-A/artifacts/t5.txt x\n"},
      {"an earlier arm's answers linked",
       "exec hardlink ../elsewhere-answers " + joinPath(armDir("A"), "answers.json") + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    arms.clear();
    for (const char* name : {"arm-A", "arm-B", "elsewhere", "notes.txt", "elsewhere-answers"}) {
      std::error_code ec;
      fs::remove_all(toFsPath(joinPath(runFolder, name)), ec);
    }
    run("A", "exec file answers.json {}\n");
    expectCharged(run("B", c.plan), kOutsideChangedError);
  }
}

}  // namespace
}  // namespace zevu
