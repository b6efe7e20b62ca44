// The study endpoints through a live server on 127.0.0.1 with the test agent as the agent.
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "agent/testing/test_agent.h"
#include "base/paths.h"
#include "platform/files.h"
#include "runs/records.h"
#include "runs/study_driver.h"
#include "runs/study_record.h"
#include "runs/testing/run_folders.h"
#include "startup/testing/server_fixture.h"

namespace zevu {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test_support::AgentPlan;
using test_support::kSignedIn;
using namespace std::chrono_literals;

class StudyHandlersTest : public test_support::LiveServiceTest {
 protected:
  std::string startStudy(std::string_view body) {
    auto r = call("POST", "/api/study", body);
    EXPECT_EQ(r.status, 202) << r.body;
    if (r.status != 202) return "";
    return std::string(json(r).at("study_id").as_string());
  }
  json::object studyState(const std::string& id) {
    return json(call("GET", "/api/study/" + id)).as_object();
  }
  json::object waitForStudyEnd(const std::string& id) {
    for (int i = 0; i < 1500; ++i) {
      json::object v = studyState(id);
      std::string status(v.at("status").as_string());
      if (status == "complete" || status == "cancelled" || status == "failed") return v;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "study " << id << " did not end";
    return {};
  }
};

TEST_F(StudyHandlersTest, StudyOfThreeRunsLeavesThreeReceiptsInItsFolder) {
  // Each arm keeps a copy of STUDY.json as it was when the arm ran.
  AgentPlan plan(std::string(kSignedIn) + "exec copy ../../STUDY.json study-seen.json\n");
  std::string id = startStudy(R"({"arms":["b","a"],"repeats":3,"acknowledge_usage":true})");
  ASSERT_FALSE(id.empty());
  json::object end = waitForStudyEnd(id);
  EXPECT_EQ(end.at("status").as_string(), "complete");
  EXPECT_EQ(end.at("repeats").as_int64(), 3);
  EXPECT_EQ(end.at("completed_runs").as_int64(), 3);
  EXPECT_TRUE(end.at("current_run").is_null());
  EXPECT_TRUE(end.at("error").is_null());
  const std::string folder(end.at("output_folder").as_string());
  EXPECT_EQ(fromFsPath(toFsPath(folder).parent_path()), out.path());
  EXPECT_TRUE(lastComponent(folder).ends_with("_study_" + id));

  auto record = parseStudyFile(readWholeFile(joinPath(folder, "STUDY.json")).value_or(""));
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->Status, "complete");
  EXPECT_EQ(record->Arms, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(record->Repeats, 3);
  EXPECT_EQ(record->StoppingRule, kStudyStoppingRule);
  EXPECT_EQ(record->Protocol.AnswerKeySHA256, srv->setup.bundle.fingerprint().AnswerKeySHA256);
  ASSERT_EQ(record->Runs.size(), 3u);

  // Three ordinary runs, each with its own ID, nonce and receipt, in the listed folders.
  const auto& runIDs = end.at("run_ids").as_array();
  ASSERT_EQ(runIDs.size(), 3u);
  std::set<std::string> nonces;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string runID(runIDs[i].as_string());
    EXPECT_TRUE(record->Runs[i].ends_with("_" + runID));
    auto run = json(call("GET", "/api/run/" + runID)).as_object();
    EXPECT_EQ(run.at("status").as_string(), "complete");
    EXPECT_EQ(std::string(run.at("output_folder").as_string()), joinPath(folder, record->Runs[i]));
    std::string receipt =
        readWholeFile(joinPath(joinPath(folder, record->Runs[i]), "RECEIPT.json")).value_or("");
    ASSERT_FALSE(receipt.empty());
    nonces.insert(
        std::string(json::parse(receipt).at("execution").at("randomization_nonce").as_string()));
  }
  EXPECT_EQ(nonces.size(), 3u);

  // The plan was on disk before the first arm ran, with no run done yet.
  std::string firstArm = joinPath(joinPath(folder, record->Runs[0]), "arm-A");
  auto seen = parseStudyFile(readWholeFile(joinPath(firstArm, "study-seen.json")).value_or(""));
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_EQ(seen->Status, "running");
  EXPECT_TRUE(seen->Runs.empty());
  EXPECT_EQ(seen->Repeats, 3);

  EXPECT_EQ(srv->registry.activeRun(), "") << "the study no longer holds the service";
}

TEST_F(StudyHandlersTest, CancelStopsTheStudyAndStartsNoFurtherRun) {
  AgentPlan plan(std::string(kSignedIn) + "exec sleep 60000\n", /*keepLog=*/false);
  std::string id = startStudy(R"({"arms":["A"],"repeats":5,"acknowledge_usage":true})");
  ASSERT_FALSE(id.empty());
  for (int i = 0; i < 500 && studyState(id).at("current_run").is_null(); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  // While the study holds the service, no run or other study starts.
  EXPECT_EQ(call("POST", "/api/run", R"({"arms":["A"],"acknowledge_usage":true})").status, 409);
  EXPECT_EQ(
      call("POST", "/api/study", R"({"arms":["A"],"repeats":2,"acknowledge_usage":true})").body,
      "another run is already active\n");
  auto cancel = call("POST", "/api/study/" + id + "/cancel");
  EXPECT_EQ(cancel.status, 202);
  EXPECT_EQ(cancel.body, "{\"status\":\"cancelling\"}\n");
  json::object end = waitForStudyEnd(id);
  EXPECT_EQ(end.at("status").as_string(), "cancelled");
  EXPECT_EQ(end.at("run_ids").as_array().size(), 1u) << "no run starts after the cancel";
  const std::string runID(end.at("run_ids").as_array()[0].as_string());
  EXPECT_EQ(waitForEnd(runID).at("status").as_string(), "cancelled");
  auto record = parseStudyFile(
      readWholeFile(joinPath(std::string(end.at("output_folder").as_string()), "STUDY.json"))
          .value_or(""));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Status, "cancelled");
  EXPECT_EQ(record->Runs.size(), 1u);
  // The service is free for the next run.
  EXPECT_EQ(call("POST", "/api/run", R"({"arms":["A"],"acknowledge_usage":true})").status, 202);
  std::string next = srv->registry.activeRun();
  call("POST", "/api/run/" + next + "/cancel");
  waitForEnd(next);
}

// A study is never "complete" without its evidence on disk: a run whose receipt could not be
// written, or a STUDY.json that could not be rewritten after a run, fails the study there, and
// no further run starts. The agent blocks each file from its arm directory.
TEST_F(StudyHandlersTest, MissingEvidenceFailsTheStudy) {
  struct Case {
    const char* what;
    std::string plan;
    std::function<std::string(const std::string& runID)> error;
    bool recordWritable;  // STUDY.json can still show the failure
  } cases[] = {
      {"a directory where the run's receipt goes", "exec mkdir ../RECEIPT.json\n",
       [](const std::string& runID) { return "no durable receipt for run " + runID; }, true},
      {"a directory where the study's record goes", "exec dir ../../STUDY.json\n",
       [](const std::string&) { return std::string("could not write the study record"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AgentPlan plan(std::string(kSignedIn) + c.plan, /*keepLog=*/false);
    std::string id = startStudy(R"({"arms":["A"],"repeats":3,"acknowledge_usage":true})");
    ASSERT_FALSE(id.empty());
    json::object end = waitForStudyEnd(id);
    EXPECT_EQ(end.at("status").as_string(), "failed");
    ASSERT_EQ(end.at("run_ids").as_array().size(), 1u) << "no run starts after the first";
    const std::string runID(end.at("run_ids").as_array()[0].as_string());
    ASSERT_TRUE(end.at("error").is_string());
    EXPECT_EQ(std::string(end.at("error").as_string()), c.error(runID));
    EXPECT_EQ(end.at("completed_runs").as_int64(), 1);
    // The run itself ended as it did; only the study's verdict changes.
    EXPECT_EQ(waitForEnd(runID).at("status").as_string(), "complete");

    const std::string studyFile =
        joinPath(std::string(end.at("output_folder").as_string()), "STUDY.json");
    if (!c.recordWritable) {
      EXPECT_TRUE(fs::is_directory(toFsPath(studyFile))) << "still the agent's directory";
      continue;
    }
    auto record = parseStudyFile(readWholeFile(studyFile).value_or(""));
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ(record->Status, "failed");
    EXPECT_EQ(record->Runs.size(), 1u);
  }
  EXPECT_EQ(srv->registry.activeRun(), "") << "a failed study frees the service";
}

// The agent's usage limit ends the study after that run, with the study left to resume: STUDY.json
// still "running" and listing the run, History calling it interrupted. The resumed study runs
// only what was left, and what it shows of the runs done includes the one before the stop.
TEST_F(StudyHandlersTest, UsageLimitStopsTheStudyAfterItsRunUntilResumed) {
  std::string id;
  {
    AgentPlan plan(std::string(kSignedIn) + "exec usage-limit account\n", /*keepLog=*/false);
    id = startStudy(R"({"arms":["A","B"],"repeats":3,"acknowledge_usage":true})");
    ASSERT_FALSE(id.empty());
    json::object end = waitForStudyEnd(id);
    EXPECT_EQ(end.at("status").as_string(), "failed");
    EXPECT_EQ(end.at("error").as_string(), kStudyUsageLimitStop);
    EXPECT_EQ(end.at("run_ids").as_array().size(), 1u) << "no run starts after the first";
    EXPECT_EQ(end.at("completed_runs").as_int64(), 1);
    const auto& done = end.at("arms_done").as_array();
    ASSERT_EQ(done.size(), 2u);
    for (const auto& arm : done) EXPECT_EQ(arm.at("status").as_string(), "runner_error");

    auto record = parseStudyFile(
        readWholeFile(joinPath(std::string(end.at("output_folder").as_string()), "STUDY.json"))
            .value_or(""));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Status, "running");
    EXPECT_EQ(record->Runs.size(), 1u);
    auto history = json(call("GET", "/api/history")).at("entries").as_array();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].at("status").as_string(), "interrupted");
  }
  AgentPlan plan(std::string(kSignedIn) + test_support::perfectAgentPlan(), /*keepLog=*/false);
  auto r = call("POST", "/api/study/" + id + "/resume", R"({"acknowledge_usage":true})");
  ASSERT_EQ(r.status, 202) << r.body;
  json::object end = waitForStudyEnd(id);
  EXPECT_EQ(end.at("status").as_string(), "complete");
  EXPECT_EQ(end.at("completed_runs").as_int64(), 3);
  const auto& done = end.at("arms_done").as_array();
  ASSERT_EQ(done.size(), 6u) << "the run before the stop, read from its receipt, and two more";
  EXPECT_EQ(done[0].at("status").as_string(), "runner_error");
  EXPECT_EQ(done[5].at("status").as_string(), "completed");
  EXPECT_EQ(done[5].at("total_points").as_int64(), 11);
}

TEST_F(StudyHandlersTest, RefusalsAreTheRunRefusalsPlusTheRepeats) {
  AgentPlan plan(kSignedIn);
  struct Case {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"{", 400, "invalid run request\n"},
      {R"({"arms":["A"],"repeats":3,"other":1,"acknowledge_usage":true})", 400,
       "invalid run request\n"},
      {R"({"arms":["A"],"repeats":3})", 400, "usage acknowledgement required\n"},
      {R"({"arms":["Q"],"repeats":3,"acknowledge_usage":true})", 400, "unknown condition \"Q\"\n"},
      {R"({"arms":["A"],"acknowledge_usage":true})", 400, "repeats must be between 1 and 50\n"},
      {R"({"arms":["A"],"repeats":0,"acknowledge_usage":true})", 400,
       "repeats must be between 1 and 50\n"},
      {R"({"arms":["A"],"repeats":51,"acknowledge_usage":true})", 400,
       "repeats must be between 1 and 50\n"},
      {R"({"arms":["A"],"repeats":2.5,"acknowledge_usage":true})", 400,
       "repeats must be between 1 and 50\n"},
      {R"({"arms":["A"],"repeats":"3","acknowledge_usage":true})", 400,
       "repeats must be between 1 and 50\n"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/study", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  srv->setup.codexPath.clear();
  EXPECT_EQ(
      call("POST", "/api/study", R"({"arms":["A"],"repeats":2,"acknowledge_usage":true})").body,
      "Codex not found\n");
  EXPECT_EQ(call("GET", "/api/study/nope").body, "404 page not found\n");
  EXPECT_EQ(call("POST", "/api/study/nope/cancel").status, 404);
  EXPECT_TRUE(srv->registry.all().empty());
}

// A study of two runs made here, and the edits that leave its folder as a service that stopped
// during it would have.
class ResumeStudyTest : public StudyHandlersTest {
 protected:
  std::string folder = test_support::makeStudyFolder(out.path(), {"A"}, 2);
  std::string id = folder.substr(folder.size() - 24);

  StudyRecord record() const {
    auto read = parseStudyFile(readWholeFile(joinPath(folder, "STUDY.json")).value_or(""));
    EXPECT_TRUE(read) << read.error().message;
    return read.value_or(StudyRecord{});
  }
  void rewrite(const std::function<void(StudyRecord&)>& change) const {
    StudyRecord r = record();
    change(r);
    ASSERT_TRUE(writeWholeFile(joinPath(folder, "STUDY.json"), studyFileText(r)));
  }
  // As a stop during the second run leaves it: only the first run listed, the second without its
  // receipt when cut off before it wrote one.
  void stopDuringSecondRun(bool beforeItsReceipt) {
    StudyRecord r = record();
    ASSERT_EQ(r.Runs.size(), 2u);
    second = joinPath(folder, r.Runs[1]);
    rewrite([](StudyRecord& r) {
      r.Status = "running";
      r.Runs.pop_back();
    });
    if (beforeItsReceipt) fs::remove(toFsPath(joinPath(second, "RECEIPT.json")));
  }
  // The second run's folder, once stopDuringSecondRun has named it.
  std::string second;
  api::test_support::ClientResponse resume(
      std::string_view body = R"({"acknowledge_usage":true})") {
    return call("POST", "/api/study/" + id + "/resume", body);
  }
};

TEST_F(ResumeStudyTest, CutOffRunIsRecordedAndTheStudyEndsWithItsRuns) {
  ASSERT_FALSE(folder.empty());
  stopDuringSecondRun(true);
  const std::string cutOff = lastComponent(second);
  EXPECT_EQ(studyState(id).at("status").as_string(), "interrupted");
  auto history = json(call("GET", "/api/history")).at("entries").as_array();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].at("status").as_string(), "interrupted");

  AgentPlan plan(std::string(kSignedIn) + test_support::perfectAgentPlan());
  auto r = resume();
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(json(r).at("study_id").as_string(), id);
  json::object end = waitForStudyEnd(id);
  EXPECT_EQ(end.at("status").as_string(), "complete");
  EXPECT_EQ(end.at("completed_runs").as_int64(), 2);
  EXPECT_EQ(end.at("run_ids").as_array().size(), 2u);

  StudyRecord after = record();
  EXPECT_EQ(after.Schema, kStudySchema);
  EXPECT_EQ(after.Status, "complete");
  ASSERT_EQ(after.Runs.size(), 2u);
  EXPECT_NE(after.Runs[1], cutOff);
  EXPECT_EQ(after.InterruptedRuns, std::vector<std::string>{cutOff});
  EXPECT_EQ(after.ResumedAt.size(), 1u);
  EXPECT_FALSE(fs::exists(toFsPath(joinPath(folder, cutOff + "/RECEIPT.json"))));

  auto verified =
      test_support::runVerifier({"-resources", test_support::bundledResources(), folder});
  EXPECT_EQ(verified.exitStatus, 0u) << verified.output;
  auto compared = json(call("GET", "/api/compare?study=" + id)).as_object();
  EXPECT_EQ(compared.at("runs").as_array().size(), 2u);
  ASSERT_EQ(compared.at("excluded").as_array().size(), 1u);
  EXPECT_EQ(compared.at("excluded").as_array()[0].at("verdict").as_string(), "interrupted");
  EXPECT_EQ(compared.at("excluded").as_array()[0].at("run_id").as_string(), cutOff.substr(17));
  EXPECT_EQ(resume().body, "study has ended\n");
}

TEST_F(ResumeStudyTest, RunThatEndedBeforeItWasListedIsListedNow) {
  ASSERT_FALSE(folder.empty());
  // Stopped between the second run's receipt and the record that lists it: nothing is left to
  // run, and the run that ended counts.
  stopDuringSecondRun(false);
  AgentPlan plan(kSignedIn);
  auto r = resume();
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(waitForStudyEnd(id).at("status").as_string(), "complete");
  StudyRecord after = record();
  EXPECT_EQ(after.Runs.size(), 2u);
  EXPECT_TRUE(after.InterruptedRuns.empty());
  EXPECT_EQ(after.ResumedAt.size(), 1u);
  EXPECT_EQ(srv->registry.all().size(), 0u) << "no run was needed";
}

TEST_F(ResumeStudyTest, Refusals) {
  ASSERT_FALSE(folder.empty());
  AgentPlan plan(kSignedIn);
  struct Case {
    std::string name;
    std::function<void()> edit;
    int status;
    std::string text;
  } cases[] = {
      {"complete", [] {}, 409, "study has ended\n"},
      {"cancelled", [&] { rewrite([](StudyRecord& r) { r.Status = "cancelled"; }); }, 409,
       "study has ended\n"},
      {"failed", [&] { rewrite([](StudyRecord& r) { r.Status = "failed"; }); }, 409,
       "study has ended\n"},
      {"another protocol",
       [&] {
         rewrite([](StudyRecord& r) {
           r.Status = "running";
           r.Protocol.AnswerKeySHA256 = std::string(64, '0');
         });
       },
       409, "study was planned with another protocol\n"},
      {"listed run changed",
       [&] {
         stopDuringSecondRun(true);
         test_support::editReceipt(joinPath(folder, record().Runs[0]),
                                   [](receipt& r) { r.Arms[0].Score.TotalPoints -= 1; });
       },
       409, "study record does not check out\n"},
      {"listed run gone",
       [&] {
         stopDuringSecondRun(true);
         test_support::removeAll(joinPath(folder, record().Runs[0]));
       },
       409, "study record does not check out\n"},
      {"unlisted run that does not verify",
       [&] {
         stopDuringSecondRun(false);
         test_support::editReceipt(second, [](receipt& r) { r.Arms[0].Score.TotalPoints -= 1; });
       },
       409, "study record does not check out\n"},
      {"record not as written",
       [&] {
         stopDuringSecondRun(true);
         std::string text = readWholeFile(joinPath(folder, "STUDY.json")).value_or("");
         ASSERT_TRUE(writeWholeFile(joinPath(folder, "STUDY.json"), text + " "));
       },
       409, "study record does not check out\n"},
  };
  const std::string pristine = test_support::copyFolder(folder, out.file("pristine"));
  auto restore = [&] {
    test_support::removeAll(folder);
    test_support::copyFolder(pristine, out.path());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restore();
    c.edit();
    auto r = resume();
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.text);
  }
  restore();
  test_support::removeAll(out.file("pristine"));

  // The checks of a start come first, in its words.
  stopDuringSecondRun(true);
  EXPECT_EQ(resume("{}").body, "usage acknowledgement required\n");
  EXPECT_EQ(resume("{").body, "invalid run request\n");
  EXPECT_EQ(call("POST", "/api/study/" + std::string(24, 'f') + "/resume",
                 R"({"acknowledge_usage":true})")
                .status,
            404);
  {
    AgentPlan signedOut("login out Not logged in\\n\n");
    EXPECT_EQ(resume().body, "ChatGPT-authenticated Codex login required\n");
  }
  {
    // The slot is held: by a run of this service.
    AgentPlan slow(std::string(kSignedIn) + "exec sleep 3000\n");
    std::string run = startRun();
    auto busy = resume();
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.body, "another run is already active\n");
    call("POST", "/api/run/" + run + "/cancel");
    waitForEnd(run);
  }
  srv->setup.codexPath.clear();
  EXPECT_EQ(resume().body, "Codex not found\n");
  EXPECT_EQ(record().Status, "running") << "a refused resume leaves the record as it was";
}

}  // namespace
}  // namespace zevu
