/*
 * Makes real run and study folders for tests by driving a test server and the test agent, and then
 * copies, removes or edits them. perfectAgentPlan builds the agent's script from the bundle's own
 * answer key. makeRunFolder and makeStudyFolder put a plan in force for the length of the call,
 * make a server under outputBase, admit one run or study and execute it in this thread. They then
 * read its state back from the registry to find the folder it wrote. Every failure is reported as
 * a test failure, and a maker that fails returns "".
 */
#include "runs/testing/run_folders.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "agent/test_agent/plan_text.h"
#include "base/paths.h"
#include "platform/files.h"
#include "runs/run_driver.h"
#include "runs/scoring.h"
#include "runs/study_driver.h"
#include "startup/testing/server_fixture.h"

namespace zevu::test_support {

std::string perfectAgentPlan() {
  auto bundle = loadBundle(ResourcesView(bundledResources()));
  EXPECT_TRUE(bundle) << bundle.error().message;
  // The key has the very shape of a perfect answers file.
  const std::string answers = bundle ? bundle->answerKey : "";
  return "version out codex-cli 1.2.3\\n\n"
         "exec out model: gpt-test\\ntokens used 42\\n\n"
         "exec file answers.json " +
         test_agent::escapeText(answers) + "\nexec file artifacts/t5.txt " +
         test_agent::escapeText(kT5Artifact) + "\nexec final all done\n";
}

std::string makeRunFolder(const std::string& outputBase, const std::vector<std::string>& arms,
                          const std::string& plan) {
  // The plan stays in force only while agent is in scope, so it must outlive executeRun below.
  AgentPlan agent(plan, false);
  auto srv = makeTestServer(outputBase);
  if (!srv) return "";
  auto admitted = srv->registry.admit();
  EXPECT_TRUE(admitted) << admitted.error().message;
  if (!admitted) return "";
  // executeRun returns when the run has ended, so the registry already holds its final state.
  executeRun(srv->setup, srv->registry, admitted->ctx, admitted->runID, arms);
  auto state = srv->registry.find(admitted->runID);
  // A run that ended in any other way still returns its folder, with the test failed; only a
  // missing state gives "".
  EXPECT_TRUE(state && state->Status == runStatus::kComplete && !state->Error);
  return state ? state->OutputFolder : "";
}

std::string makeStudyFolder(const std::string& outputBase, const std::vector<std::string>& arms,
                            std::int64_t repeats) {
  AgentPlan agent(perfectAgentPlan(), false);
  auto srv = makeTestServer(outputBase);
  if (!srv) return "";
  auto admitted = srv->registry.admitStudy(repeats);
  EXPECT_TRUE(admitted) << admitted.error().message;
  if (!admitted) return "";
  // The study runs its repeats here, one after another, each under the perfect agent's plan set
  // above.
  executeStudy(srv->setup, srv->registry, admitted->ctx, admitted->runID, arms, repeats);
  auto state = srv->registry.findStudy(admitted->runID);
  EXPECT_TRUE(state && state->Status == runStatus::kComplete && !state->Error);
  return state ? state->OutputFolder : "";
}

std::string copyFolder(const std::string& folder, const std::string& parent) {
  std::filesystem::path from = toFsPath(folder);
  // The copy takes the last component of folder as its name, so copying "x/run1" into "y" gives
  // "y/run1".
  std::filesystem::path to = toFsPath(parent) / from.filename();
  std::error_code ec;
  std::filesystem::create_directories(to.parent_path(), ec);
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive, ec);
  EXPECT_FALSE(ec) << ec.message();
  return fromFsPath(to);
}

void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(toFsPath(path), ec);
  EXPECT_FALSE(ec) << ec.message();
}

void editReceipt(const std::string& folder, const std::function<void(receipt&)>& change) {
  const std::string path = joinPath(folder, "RECEIPT.json");
  auto parsed = parseReceiptFile(readWholeFile(path).value_or(""));
  // ASSERT_TRUE leaves only this helper and not the calling test, so the caller goes on after a
  // failure here.
  ASSERT_TRUE(parsed) << parsed.error().message;
  change(*parsed);
  ASSERT_TRUE(writeWholeFile(path, receiptFileText(*parsed)));
}

}  // namespace zevu::test_support
