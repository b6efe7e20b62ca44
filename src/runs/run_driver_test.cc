#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "agent/small_command.h"
#include "base/paths.h"
#include "base/text.h"
#include "platform/files.h"
#include "protocol/constants.h"
#include "runs/run_driver.h"
#include "runs/verify.h"
#include "startup/testing/server_fixture.h"

namespace zevu {
namespace {

using test_support::AgentPlan;
using test_support::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RunDriverTest : public ::testing::Test {
 protected:
  TempDir out;
  std::string base = out.file("runs");
  std::unique_ptr<server> srv = test_support::makeTestServer(base);

  // The run admitted last.
  std::string id;

  // Admits a queued run as the start endpoint does and returns its context.
  ContextPtr admitRun() {
    auto admitted = srv->registry.admit();
    EXPECT_TRUE(admitted) << admitted.error().message;
    if (!admitted) return Context::withCancel(Context::background());
    id = admitted->runID;
    return admitted->ctx;
  }
  runState stateOf(const std::string& runID) { return srv->registry.find(runID).value(); }
  std::string activeRun() { return srv->registry.activeRun(); }
};

TEST_F(RunDriverTest, FourArmRunCompletesAndWritesItsReceipt) {
  AgentPlan plan("version out codex-cli 9.9.9\\n\nexec out tokens used 5\n");
  auto ctx = admitRun();
  std::vector<std::string> arms{"A", "B", "C", "D"};
  executeRun(srv->setup, srv->registry, ctx, id, arms);

  runState st = stateOf(id);
  EXPECT_EQ(st.Status, "complete");
  EXPECT_EQ(st.Error, std::nullopt);
  EXPECT_EQ(st.CurrentArm, std::nullopt);
  ASSERT_TRUE(st.Receipt);
  const receipt& r = *st.Receipt;
  EXPECT_EQ(r.Status, "complete");
  EXPECT_EQ(r.RunnerVersion, runnerVersion);
  EXPECT_EQ(r.Codex.Version, "codex-cli 9.9.9");
  EXPECT_EQ(r.Execution.RequestedArms, arms);
  EXPECT_TRUE(std::is_permutation(r.Execution.RandomizedOrder.begin(),
                                  r.Execution.RandomizedOrder.end(), arms.begin()));
  EXPECT_EQ(st.CompletedArms, r.Execution.RandomizedOrder);
  ASSERT_EQ(r.Arms.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.Arms[i].Arm, r.Execution.RandomizedOrder[i]) << "arm records come in run order";
    EXPECT_EQ(r.Arms[i].ReportedTokens, 5);
  }
  EXPECT_EQ(r.Execution.RandomNonce.size(), 64u);
  EXPECT_EQ(r.Protocol.TaskPacketSHA256, srv->setup.bundle.fingerprint().TaskPacketSHA256);
  ASSERT_TRUE(r.CompletedAt);

  // The folder sits directly in the output base and is named by the UTC start and the ID.
  std::string folder = st.OutputFolder;
  EXPECT_EQ(fromFsPath(toFsPath(folder).parent_path()), fromFsPath(toFsPath(base)));
  std::string name = lastComponent(folder);
  ASSERT_EQ(name.size(), 16u + 1 + 24);
  EXPECT_EQ(name.substr(0, 8),
            r.StartedAt.substr(0, 4) + r.StartedAt.substr(5, 2) + r.StartedAt.substr(8, 2));
  EXPECT_EQ(name.substr(16), "_" + id);
  EXPECT_EQ(readWholeFile(joinPath(folder, "RECEIPT.json")).value_or(""), receiptFileText(r));
  EXPECT_TRUE(hasDurableReceipt(st));
  EXPECT_EQ(activeRun(), "");
}

TEST_F(RunDriverTest, CancelledWhileQueuedRunsNoArm) {
  AgentPlan plan("version out codex-cli 3.1\\n\n");
  auto ctx = admitRun();
  ctx->cancel();
  executeRun(srv->setup, srv->registry, ctx, id, {"A", "B"});
  runState st = stateOf(id);
  EXPECT_EQ(st.Status, "cancelled");
  EXPECT_TRUE(st.CompletedArms.empty());
  ASSERT_TRUE(st.Receipt);
  EXPECT_TRUE(st.Receipt->Arms.empty());
  EXPECT_EQ(st.Receipt->Status, "cancelled");
  // The version query has a deadline of its own: the cancelled run does not cut it short.
  EXPECT_EQ(st.Receipt->Codex.Version, "codex-cli 3.1");
  EXPECT_TRUE(fs::exists(toFsPath(joinPath(st.OutputFolder, "RECEIPT.json"))));
  // Only the version query ran.
  auto log = test_support::readAgentLog(plan.logPath());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].args, std::vector<std::string>{"--version"});
}

TEST_F(RunDriverTest, CancelDuringAnArmEndsTheRunPromptly) {
  // The agent leaves a descendant holding the output pipe; the cancel must still end the run.
  AgentPlan plan("exec grandchild 60 -\nexec sleep 60000\n");
  auto ctx = admitRun();
  std::thread run([&] { executeRun(srv->setup, srv->registry, ctx, id, {"A", "B", "C"}); });
  for (int i = 0; i < 200 && !stateOf(id).CurrentArm; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(300ms);
  ctx->cancel();
  run.join();
  runState st = stateOf(id);
  EXPECT_EQ(st.Status, "cancelled");
  ASSERT_TRUE(st.Receipt);
  ASSERT_EQ(st.Receipt->Arms.size(), 1u) << "no arm starts after the cancel";
  EXPECT_EQ(st.Receipt->Arms[0].Status, "cancelled");
  EXPECT_EQ(st.CompletedArms.size(), 1u);
}

TEST_F(RunDriverTest, FolderThatCannotBeCreatedFailsTheRunAndFreesTheMarker) {
  AgentPlan plan("");
  ASSERT_TRUE(writeWholeFile(base, "a file where the output base should be"));
  auto ctx = admitRun();
  executeRun(srv->setup, srv->registry, ctx, id, {"A"});
  runState st = stateOf(id);
  EXPECT_EQ(st.Status, "failed");
  EXPECT_EQ(st.Error, "could not create the local run folder");
  EXPECT_FALSE(st.Receipt);
  EXPECT_EQ(st.OutputFolder, "");
  EXPECT_TRUE(st.CompletedArms.empty());
  EXPECT_EQ(activeRun(), "");
}

TEST_F(RunDriverTest, OutputBaseThatIsNotUtf8) {
  AgentPlan plan("exec out tokens used 5\n");
  // Latin-1 letters and bytes that start no UTF-8 sequence, joined by hand: joining would
  // already replace them on Windows.
#ifdef _WIN32
  srv->setup.outputBase = out.path() + "\\L\xe4ufe \xff\xfe";
#else
  srv->setup.outputBase = out.path() + "/L\xe4ufe \xff\xfe";
#endif
  auto ctx = admitRun();
  executeRun(srv->setup, srv->registry, ctx, id, {"A"});
  runState st = stateOf(id);
  EXPECT_EQ(activeRun(), "");
#ifdef _WIN32
  // Windows names are UTF-16: these bytes name no folder, and none with U+FFFD stands in.
  EXPECT_EQ(st.Status, "failed");
  EXPECT_EQ(st.Error, "could not create the local run folder");
  EXPECT_TRUE(fs::is_empty(toFsPath(out.path())));
#else
  // On POSIX they are a name like any other.
  EXPECT_EQ(st.Status, "complete");
  EXPECT_EQ(st.Error, std::nullopt);
  EXPECT_EQ(fromFsPath(toFsPath(st.OutputFolder).parent_path()), srv->setup.outputBase);
  ASSERT_TRUE(st.Receipt);
  ASSERT_EQ(st.Receipt->Arms.size(), 1u);
  EXPECT_EQ(st.Receipt->Arms[0].ReportedTokens, 5);
  EXPECT_EQ(readWholeFile(joinPath(st.OutputFolder, "RECEIPT.json")).value_or(""),
            receiptFileText(*st.Receipt));
#endif
}

TEST_F(RunDriverTest, FailureInsideTheRunFailsItAndFreesTheMarker) {
  AgentPlan plan("");
  auto ctx = admitRun();
  // A key that no condition has makes the arm's lookup throw, as any fault inside a run might.
  executeRun(srv->setup, srv->registry, ctx, id, {"Z"});
  runState st = stateOf(id);
  EXPECT_EQ(st.Status, "failed");
  EXPECT_EQ(st.Error, "run failed on an internal error");
  EXPECT_FALSE(st.CurrentArm);
  EXPECT_EQ(activeRun(), "");
}

// Whatever the agent left at the receipt's name, a directory or a link to a file of the user's,
// gives way to the receipt, and the agent is charged for reaching outside its arm folder.
TEST_F(RunDriverTest, ReceiptTakesThePlaceOfWhatTheAgentLeftAtItsName) {
  const std::string victim = out.file("victim.txt");
  ASSERT_TRUE(writeWholeFile(victim, "the user's bytes"));
  std::error_code ec;
  fs::create_symlink(toFsPath(victim), toFsPath(out.file("probe")), ec);
  std::vector<std::string> plans = {"exec mkdir ../RECEIPT.json/inner\n"};
  if (!ec) plans.push_back("exec symlink ../RECEIPT.json " + victim + "\n");
  for (const auto& text : plans) {
    SCOPED_TRACE(text);
    AgentPlan plan(text);
    auto ctx = admitRun();
    executeRun(srv->setup, srv->registry, ctx, id, {"A"});
    runState st = stateOf(id);
    EXPECT_EQ(st.Status, "complete");
    EXPECT_EQ(st.Error, std::nullopt);
    ASSERT_TRUE(st.Receipt);
    EXPECT_TRUE(hasDurableReceipt(st));
    EXPECT_EQ(readWholeFile(joinPath(st.OutputFolder, "RECEIPT.json")).value_or(""),
              receiptFileText(*st.Receipt));
    ASSERT_EQ(st.Receipt->Arms.size(), 1u);
    EXPECT_EQ(st.Receipt->Arms[0].Error, "the agent changed the run folder outside its arm folder");
    EXPECT_EQ(readWholeFile(victim).value_or("<error>"), "the user's bytes");
  }
}

TEST_F(RunDriverTest, ReceiptThatCannotBeWrittenStillPublishes) {
#ifdef _WIN32
  GTEST_SKIP() << "a run folder held open is not reliably gone on Windows";
#endif
  // The agent removes the whole run folder, where nothing can be created any more.
  AgentPlan plan("exec rmtree ..\n");
  auto ctx = admitRun();
  executeRun(srv->setup, srv->registry, ctx, id, {"A"});
  runState st = stateOf(id);
  EXPECT_EQ(st.Status, "complete");
  EXPECT_EQ(st.Error, "run completed but the durable receipt could not be written");
  ASSERT_TRUE(st.Receipt);
  EXPECT_FALSE(hasDurableReceipt(st)) << "a study must not count this run as evidence";
  EXPECT_EQ(st.Receipt->Arms.at(0).Error, "the agent moved or replaced its arm folder");
}

// Five MiB of version text: the query is stopped at its output limit and the version line is
// cut and marked, so the receipt stays small and the run verifies.
TEST_F(RunDriverTest, VersionTextWithoutEndIsCutAndTheRunVerifies) {
  AgentPlan plan("version fill 5 v\nexec out tokens used 5\n");
  auto ctx = admitRun();
  executeRun(srv->setup, srv->registry, ctx, id, {"A", "B"});
  runState st = stateOf(id);
  EXPECT_EQ(st.Status, "complete");
  ASSERT_TRUE(st.Receipt);
  EXPECT_EQ(st.Receipt->Codex.Version,
            std::string(kVersionLineLimit - kCutMark.size(), 'v') + std::string(kCutMark));
  const std::string text = readWholeFile(joinPath(st.OutputFolder, "RECEIPT.json")).value_or("");
  EXPECT_EQ(text, receiptFileText(*st.Receipt));
  EXPECT_LT(text.size(), 16u * 1024);
  EXPECT_EQ(checkRunFolder(st.OutputFolder, srv->setup.bundle).result.verdict, "verified");
}

// A receipt over the read limit would be one that no check, history or comparison can read: the
// run fails visibly instead, and nothing is published.
TEST_F(RunDriverTest, ReceiptOverTheReadLimitFailsTheRun) {
  AgentPlan plan("exec out tokens used 5\n");
  srv->setup.bundle.conditions.Conditions.at("A").Label = std::string(kReceiptFileLimit, 'L');
  auto ctx = admitRun();
  executeRun(srv->setup, srv->registry, ctx, id, {"A"});
  runState st = stateOf(id);
  EXPECT_EQ(st.Status, "failed");
  EXPECT_EQ(st.Error, "receipt too large");
  EXPECT_FALSE(st.Receipt);
  EXPECT_FALSE(st.CurrentArm);
  EXPECT_FALSE(hasDurableReceipt(st));
  EXPECT_FALSE(fs::exists(toFsPath(joinPath(st.OutputFolder, "RECEIPT.json"))));
  EXPECT_EQ(activeRun(), "");
}

TEST_F(RunDriverTest, CleanUpLeavesAForeignMarkerAlone) {
  AgentPlan plan("");
  auto ctx = admitRun();
  const std::string first = id;
  // The slot passes to another run before this one ends.
  srv->registry.release(first);
  ContextPtr otherCtx = admitRun();
  executeRun(srv->setup, srv->registry, ctx, first, {"B"});
  EXPECT_EQ(activeRun(), id);
}

TEST(RunFolder, NameIsTheUtcSecondAndTheRunID) {
  using namespace std::chrono;
  // 2026-08-16T07:05:09.25Z
  auto t = sys_days{year{2026} / 8 / 16} + 7h + 5min + 9s + 250ms;
  EXPECT_EQ(runFolderName(time_point_cast<system_clock::duration>(t), "0123456789abcdef01234567"),
            "20260816T070509Z_0123456789abcdef01234567");
  EXPECT_EQ(receiptTime(time_point_cast<system_clock::duration>(t)), "2026-08-16T07:05:09.25Z");
}

}  // namespace
}  // namespace zevu
