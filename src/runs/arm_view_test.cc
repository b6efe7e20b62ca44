#include "runs/arm_view.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "agent/test_agent/plan_text.h"
#include "base/paths.h"
#include "platform/files.h"
#include "runs/scoring.h"
#include "runs/testing/run_folders.h"
#include "startup/testing/server_fixture.h"

namespace zevu {
namespace {

namespace json = boost::json;
using test_support::TempDir;

// An arm whose agent answered T1 with the key's answer but claimed it SUPPORTED (a severe false
// support), gave T2 a wrong answer and T3 none, left no T5 file, and ended with a final message
// longer than is shown, whose bytes are not all UTF-8.
class ArmViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    made_ = new TempDir;
    auto bundle = loadBundle(ResourcesView(test_support::bundledResources()));
    ASSERT_TRUE(bundle) << bundle.error().message;
    bundle_ = new Bundle(std::move(*bundle));
    json::object answers = json::parse(bundle_->answerKey).as_object();
    answers["T1"].as_object()["claim_status"] = "SUPPORTED";
    answers["T2"].as_object()["answer"] = "2028-03-02";
    answers.erase("T3");
    std::string message(kFinalMessageShownBytes - 1, 'm');
    message += "\xCE\xBB";  // λ across the limit: not cut in two
    message += "\xFF tail";
    const std::string plan =
        "version out codex-cli 1.2.3\\n\nexec out tokens used 42\\n\n"
        "exec file answers.json " +
        test_agent::escapeText(json::serialize(answers)) + "\nexec final " +
        test_agent::escapeText(message) + "\n";
    folder_ = test_support::makeRunFolder(made_->file("runs"), {"A"}, plan);
  }
  static void TearDownTestSuite() {
    delete bundle_;
    delete made_;
  }
  receipt receiptOf(const std::string& folder) {
    auto r = parseReceiptFile(readWholeFile(joinPath(folder, "RECEIPT.json")).value_or(""));
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : receipt{};
  }

  inline static TempDir* made_ = nullptr;
  inline static Bundle* bundle_ = nullptr;
  inline static std::string folder_;
};

TEST_F(ArmViewTest, ShowsEachTaskAgainstTheKeyAndWhyItScored) {
  ASSERT_FALSE(folder_.empty());
  auto view = viewArm(folder_, receiptOf(folder_), "A", *bundle_);
  ASSERT_TRUE(view) << view.error().message;
  const json::value doc = json::parse(toJson(*view));
  EXPECT_EQ(doc.at("arm"), "A");
  EXPECT_EQ(doc.at("status"), "completed");
  EXPECT_EQ(doc.at("reported_tokens"), 42);
  EXPECT_EQ(doc.at("same_protocol"), true);
  const json::array& tasks = doc.at("tasks").as_array();
  ASSERT_EQ(tasks.size(), 10u);
  const json::object key = json::parse(bundle_->answerKey).as_object();

  const struct {
    std::size_t index;
    const char* why;
    bool claimOK, answerOK, severe, given;
  } cases[] = {
      {0, "claim status differs, a severe false support", false, true, true, true},
      {1, "answer differs", true, false, false, true},
      {2, "no answer given", false, false, false, false},
      {3, "as the key", true, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const json::object& t = tasks[c.index].as_object();
    const std::string task = "T" + std::to_string(c.index + 1);
    EXPECT_EQ(t.at("task"), task.c_str());
    EXPECT_EQ(t.at("expected"), key.at(task));
    EXPECT_EQ(t.at("claim_status_ok"), c.claimOK);
    EXPECT_EQ(t.at("answer_ok"), c.answerOK);
    EXPECT_EQ(t.at("point"), c.claimOK && c.answerOK ? 1 : 0);
    EXPECT_EQ(t.at("severe_false_support"), c.severe);
    EXPECT_EQ(!t.at("given").is_null(), c.given);
  }
  EXPECT_EQ(tasks[1].at("given").at("answer"), "2028-03-02");

  const json::value& t5 = doc.at("t5");
  EXPECT_EQ(t5.at("found_sha256"), nullptr);
  EXPECT_EQ(t5.at("point"), 0);
  EXPECT_EQ(t5.at("expected_sha256").as_string().size(), 64u);

  // The message is shown up to the character that would cross the limit.
  const json::value& message = doc.at("final_message");
  EXPECT_EQ(message.at("bytes"), kFinalMessageShownBytes + 1 + 6);
  EXPECT_EQ(message.at("truncated"), true);
  EXPECT_EQ(message.at("text").as_string().size(), kFinalMessageShownBytes - 1);
  EXPECT_GT(doc.at("log").at("bytes").as_int64(), 0);
  EXPECT_EQ(doc.at("log").at("sha256").as_string().size(), 64u);

  EXPECT_FALSE(viewArm(folder_, receiptOf(folder_), "B", *bundle_)) << "not an arm of the run";
}

TEST_F(ArmViewTest, ARunOfAnotherKeyShowsNoExpectedAnswers) {
  ASSERT_FALSE(folder_.empty());
  receipt other = receiptOf(folder_);
  other.Protocol.AnswerKeySHA256 = std::string(64, '0');
  auto view = viewArm(folder_, other, "A", *bundle_);
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->SameProtocol);
  for (const auto& t : view->Tasks) EXPECT_FALSE(t.Expected) << t.Task;
  EXPECT_TRUE(view->Tasks[0].Given);
}

// An arm that did not complete shows why: the end of its log, a first line cut by the window
// dropped. One that completed shows none.
TEST_F(ArmViewTest, AFailedArmShowsTheLastLinesOfItsLog) {
  ASSERT_FALSE(folder_.empty());
  auto completed = viewArm(folder_, receiptOf(folder_), "A", *bundle_);
  ASSERT_TRUE(completed);
  EXPECT_TRUE(completed->LogTail.empty());

  TempDir made;
  // A log far longer than the window, then the agent's own words as it crashed on a 429.
  const std::string folder = test_support::makeRunFolder(
      made.file("runs"), {"A"},
      "version out codex-cli 1.2.3\\n\nexec megabytes 1\nexec usage-limit account\n");
  ASSERT_FALSE(folder.empty());
  receipt failed = receiptOf(folder);
  ASSERT_EQ(failed.Arms.size(), 1u);
  ASSERT_EQ(failed.Arms[0].Status, "runner_error");
  auto view = viewArm(folder, failed, "A", *bundle_);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->Arm.Error, "exit status 1; the agent's usage limit was reached");
  ASSERT_EQ(view->LogTail.size(), kLogTailLines);
  EXPECT_EQ(view->LogTail.back().rfind("ERROR: You\xE2\x80\x99ve hit your usage limit.", 0), 0u)
      << view->LogTail.back();
  EXPECT_EQ(view->LogTail.front(), std::string(63, 'x'));
  const std::string doc = toJson(*view);
  EXPECT_NE(doc.find(R"("tail":["xxx)"), std::string::npos);
}

}  // namespace
}  // namespace zevu
