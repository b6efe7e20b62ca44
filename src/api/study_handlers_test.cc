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
#include "runs/study_record.h"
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

}  // namespace
}  // namespace zevu
