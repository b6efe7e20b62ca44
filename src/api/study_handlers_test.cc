// The study endpoints through a live server on 127.0.0.1 with the test agent as the agent.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "agent/testing/test_agent.h"
#include "base/paths.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "runs/records.h"
#include "runs/study_driver.h"
#include "runs/study_lock.h"
#include "runs/study_record.h"
#include "runs/testing/run_folders.h"
#include "runs/verify.h"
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
  // The state of the study as a service that did not run it reads it from its folder.
  json::object studyFromFolder(const std::string& id) {
    http.reset();
    srv = test_support::makeTestServer(out.path());
    SetUp();
    return studyState(id);
  }
  json::object waitForStudyEnd(const std::string& id) {
    for (int i = 0; i < 1500; ++i) {
      json::object v = studyState(id);
      std::string status(v.at("status").as_string());
      if (status == "complete" || status == "cancelled" || status == "failed" ||
          status == "decided" || status == "open_at_cap") {
        return v;
      }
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

// An agent that removes the study's lock file and puts another in its place does not open the
// study to a second service: the service locks the new file before it writes the record again,
// and when a second service got there first, leaves the study to it and writes nothing more.
TEST_F(StudyHandlersTest, LockFileReplacedByAnAgentIsLockedAgainOrTheStudyLeftToItsHolder) {
#ifdef _WIN32
  GTEST_SKIP() << "a held lock file can be neither removed nor renamed on Windows";
#endif
  AgentPlan plan(std::string(kSignedIn) +
                 "exec rmtree ../../.zevu-lab.lock\n"
                 "exec file ../../.zevu-lab.lock \n"
                 "exec file replaced.txt yes\n"
                 "exec sleep 2500\n");
  for (bool secondService : {false, true}) {
    SCOPED_TRACE(secondService ? "a second service took the new file's lock" : "no other service");
    std::string id = startStudy(R"({"arms":["A"],"repeats":2,"acknowledge_usage":true})");
    ASSERT_FALSE(id.empty());
    std::optional<FileLock> second;
    std::string folder;
    for (int i = 0; i < 1500 && folder.empty(); ++i) {
      json::object state = studyState(id);
      if (!state.at("output_folder").as_string().empty() &&
          test_support::countNamed(std::string(state.at("output_folder").as_string()),
                                   "replaced.txt") > 0) {
        folder = std::string(state.at("output_folder").as_string());
      }
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(folder.empty()) << "the agent did not replace the lock file";
    const std::string lockPath = joinPath(folder, std::string(kStudyLockName));
    if (secondService) {
      auto taken = FileLock::tryLock(lockPath);
      // The agent sleeps for long enough after the replacement for this to come first.
      ASSERT_TRUE(taken && *taken) << "the service locked the new file first";
      second = std::move(*taken);
    }
    const std::string recorded = readWholeFile(joinPath(folder, "STUDY.json")).value_or("");
    json::object end = waitForStudyEnd(id);
    auto record = parseStudyFile(readWholeFile(joinPath(folder, "STUDY.json")).value_or(""));
    ASSERT_TRUE(record) << record.error().message;
    if (secondService) {
      EXPECT_EQ(end.at("status").as_string(), "failed");
      EXPECT_EQ(end.at("error"), "study is running in another service");
      EXPECT_EQ(end.at("run_ids").as_array().size(), 1u) << "a run started after the loss";
      EXPECT_EQ(readWholeFile(joinPath(folder, "STUDY.json")).value_or(""), recorded)
          << "the record was written for a study another service holds";
    } else {
      EXPECT_EQ(end.at("status").as_string(), "complete") << end.at("error");
      EXPECT_EQ(record->Runs.size(), 2u);
      EXPECT_EQ(FileLock::heldElsewhere(lockPath).value_or(true), false);
      auto verified =
          test_support::runVerifier({"-resources", test_support::bundledResources(), folder});
      EXPECT_EQ(verified.exitStatus, 0u) << verified.output;
    }
  }
}

// A study is never "complete" without its evidence on disk: a run whose receipt could not be
// written, or a STUDY.json that could not be rewritten after a run, fails the study there, and
// no further run starts. The agent blocks each file from its arm directory: it removes the run
// folder (on POSIX, where a folder held open goes at once), or puts a directory where the
// study's record goes.
TEST_F(StudyHandlersTest, MissingEvidenceFailsTheStudy) {
  struct Case {
    const char* what;
    std::string plan;
    std::function<std::string(const std::string& runID)> error;
    bool recordWritable;  // STUDY.json can still show the failure
  } cases[] = {
#ifndef _WIN32
      {"the run folder removed", "exec rmtree ..\n",
       [](const std::string& runID) { return "no durable receipt for run " + runID; }, true},
#endif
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

// A run whose receipt would be over the read limit fails, and the study stops on it.
TEST_F(StudyHandlersTest, ReceiptTooLargeStopsTheStudy) {
  AgentPlan plan(kSignedIn, /*keepLog=*/false);
  srv->setup.bundle.conditions.Conditions.at("A").Label = std::string(kReceiptFileLimit, 'L');
  std::string id = startStudy(R"({"arms":["A"],"repeats":3,"acknowledge_usage":true})");
  ASSERT_FALSE(id.empty());
  json::object end = waitForStudyEnd(id);
  EXPECT_EQ(end.at("status").as_string(), "failed");
  EXPECT_EQ(end.at("error").as_string(), "a run of the study failed");
  ASSERT_EQ(end.at("run_ids").as_array().size(), 1u) << "no run starts after the first";
  json::object run =
      waitForEnd(std::string(end.at("run_ids").as_array()[0].as_string())).as_object();
  EXPECT_EQ(run.at("status").as_string(), "failed");
  EXPECT_EQ(run.at("error").as_string(), "receipt too large");
  EXPECT_FALSE(run.contains("receipt"));
  EXPECT_EQ(srv->registry.activeRun(), "");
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

TEST_F(StudyHandlersTest, StudyWithADesignStopsWhenDecidedOrAtItsCap) {
  // A does the whole task; B (whose prompt asks it to verify) earns only the T5 point: ten
  // points apart each run, which the design's bets find at the sixth run.
  AgentPlan plan(std::string(kSignedIn) + test_support::perfectAgentPlan() +
                     "exec~Verify file answers.json {}\n",
                 /*keepLog=*/false);
  // The second study plans with the spread of the first's runs in the history: none, so the
  // least spread a design takes.
  struct Case {
    int maxRuns;
    const char* status;
    std::int64_t runs;
    bool decided;
    const char* sd;
    std::size_t sdFromRuns;
    const char* rho;
  } cases[] = {{10, "decided", 6, true, "2", 0, "0.7788"},
               {3, "open_at_cap", 3, false, "0.75", 6, "0.1690"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxRuns);
    std::string id = startStudy(R"({"arms":["B","A"],"acknowledge_usage":true,"design":)"
                                R"({"delta_points":"1","max_runs":)" +
                                std::to_string(c.maxRuns) + "}}");
    ASSERT_FALSE(id.empty());
    json::object end = waitForStudyEnd(id);
    EXPECT_EQ(end.at("status").as_string(), c.status);
    EXPECT_EQ(end.at("completed_runs").as_int64(), c.runs);
    const auto& pair = end.at("pairs").as_array().at(0).as_object();
    EXPECT_EQ(pair.at("x").as_string(), "A");
    EXPECT_EQ(pair.at("y").as_string(), "B");
    if (c.decided) {
      EXPECT_EQ(pair.at("decision").as_string(), "differs");
      EXPECT_EQ(pair.at("direction").as_string(), "A");
      EXPECT_EQ(pair.at("decided_at_run").as_int64(), 6);
      EXPECT_GE(pair.at("e_holm").as_double(), 20);
    } else {
      EXPECT_TRUE(pair.at("decision").is_null());
      EXPECT_LT(pair.at("e").as_double(), 20);
    }

    // The design is on disk, and every run names it by its digest.
    const std::string folder(end.at("output_folder").as_string());
    auto record = parseStudyFile(readWholeFile(joinPath(folder, "STUDY.json")).value_or(""));
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ(record->Schema, kStudySchemaV3);
    EXPECT_EQ(record->Status, c.status);
    ASSERT_TRUE(record->Design);
    const DesignPairPlan& planned = record->Design->Plan.at("A-B");
    EXPECT_EQ(planned.SDPoints, c.sd);
    EXPECT_EQ(planned.SDFromRuns.size(), c.sdFromRuns);
    EXPECT_EQ(planned.Rho, c.rho);
    ASSERT_EQ(record->Runs.size(), static_cast<std::size_t>(c.runs));
    for (const auto& run : record->Runs) {
      auto r = parseReceiptFile(
          readWholeFile(joinPath(joinPath(folder, run), "RECEIPT.json")).value_or(""));
      ASSERT_TRUE(r) << run;
      EXPECT_EQ(r->StudyDesignSHA256, designDigest(*record->Design));
    }
    // The check of the folder replays the design and finds what the service did.
    StudyVerification checked = verifyStudyFolder(folder, srv->setup.bundle);
    EXPECT_EQ(checked.study.verdict, "verified")
        << ::testing::PrintToString(checked.study.findings);
    // A service that did not run it reads the same figures back from the folder.
    auto fresh = studyFromFolder(id);
    EXPECT_EQ(json::serialize(fresh.at("pairs")), json::serialize(end.at("pairs")));
  }
  // A design beside a number of runs, or one that cannot be planned, is refused.
  auto both = call("POST", "/api/study",
                   R"({"arms":["A","B"],"acknowledge_usage":true,"repeats":3,)"
                   R"("design":{"delta_points":1,"max_runs":5}})");
  EXPECT_EQ(both.status, 400);
  EXPECT_EQ(both.body, "a study has a number of runs or a design, not both\n");
  auto unpaired = call("POST", "/api/study",
                       R"({"arms":["A","B","C"],"acknowledge_usage":true,)"
                       R"("design":{"pairs":[["A","B"]],"delta_points":1,"max_runs":5}})");
  EXPECT_EQ(unpaired.status, 400);
  EXPECT_EQ(unpaired.body, "every chosen condition must be in a declared pair\n");
}

TEST_F(StudyHandlersTest, StudyOpenAtItsCapIsExtendedAndThenDecided) {
  AgentPlan plan(std::string(kSignedIn) + test_support::perfectAgentPlan() +
                     "exec~Verify file answers.json {}\n",
                 /*keepLog=*/false);
  std::string id = startStudy(R"({"arms":["A","B"],"acknowledge_usage":true,"design":)"
                              R"({"delta_points":1,"max_runs":3}})");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(waitForStudyEnd(id).at("status").as_string(), "open_at_cap");
  auto extend = [&](std::string_view body) {
    return call("POST", "/api/study/" + id + "/extend", body);
  };
  struct Refusal {
    std::string body;
    int status;
    std::string text;
  } refusals[] = {
      {R"({"max_runs":10})", 400, "usage acknowledgement required\n"},
      {R"({"max_runs":"10","acknowledge_usage":true})", 400, "invalid extension request\n"},
      {R"({"max_runs":3,"acknowledge_usage":true})", 400,
       "max_runs must be above the runs allowed so far and at most 50\n"},
      {R"({"max_runs":51,"acknowledge_usage":true})", 400,
       "max_runs must be above the runs allowed so far and at most 50\n"},
  };
  for (const auto& r : refusals) {
    auto answer = extend(r.body);
    EXPECT_EQ(answer.status, r.status) << r.body;
    EXPECT_EQ(answer.body, r.text) << r.body;
  }

  EXPECT_EQ(extend(R"({"max_runs":10,"acknowledge_usage":true})").status, 202);
  json::object end = waitForStudyEnd(id);
  EXPECT_EQ(end.at("status").as_string(), "decided");
  EXPECT_EQ(end.at("completed_runs").as_int64(), 6);
  EXPECT_EQ(end.at("pairs").as_array().at(0).at("decided_at_run").as_int64(), 6);
  auto record = parseStudyFile(
      readWholeFile(joinPath(std::string(end.at("output_folder").as_string()), "STUDY.json"))
          .value_or(""));
  ASSERT_TRUE(record) << record.error().message;
  ASSERT_EQ(record->Extensions.size(), 1u);
  EXPECT_EQ(record->Extensions[0].AfterRun, 3);
  EXPECT_EQ(record->Extensions[0].MaxRuns, 10);
  EXPECT_EQ(record->Design->MaxRuns, 3);  // the design itself never changes

  // Decided is decided, and a study without a design has no cap to raise.
  auto again = extend(R"({"max_runs":20,"acknowledge_usage":true})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "study is decided or failed\n");
  std::string fixed = startStudy(R"({"arms":["A"],"repeats":1,"acknowledge_usage":true})");
  waitForStudyEnd(fixed);
  auto noDesign = call("POST", "/api/study/" + fixed + "/extend",
                       R"({"max_runs":20,"acknowledge_usage":true})");
  EXPECT_EQ(noDesign.status, 409);
  EXPECT_EQ(noDesign.body, "study has no design to extend\n");
}

// With drop_decided_conditions a condition whose pairs are all decided is not run again, and the
// check of the folder holds each run to what the decisions before it allowed; an edit of the
// design, or a run started beyond what it allowed, is a mismatch.
TEST_F(StudyHandlersTest, DecidedConditionsAreDroppedAndTheCheckReplaysTheDesign) {
  // A and C do the whole task; B (asked to verify) earns only the T5 point. A–C, never apart,
  // is decided within a point at the sixth run, which leaves C nothing to decide; A–B, ten
  // points apart, differs once Holm over the two pairs lets it, at the seventh.
  AgentPlan plan(std::string(kSignedIn) + test_support::perfectAgentPlan() +
                     "exec~Verify file answers.json {}\n",
                 /*keepLog=*/false);
  std::string id = startStudy(R"({"arms":["A","B","C"],"acknowledge_usage":true,"design":)"
                              R"({"pairs":[["A","B"],["A","C"]],"delta_points":"1",)"
                              R"("max_runs":8,"drop_decided_conditions":true}})");
  ASSERT_FALSE(id.empty());
  json::object end = waitForStudyEnd(id);
  const std::string folder(end.at("output_folder").as_string());
  auto record = parseStudyFile(readWholeFile(joinPath(folder, "STUDY.json")).value_or(""));
  ASSERT_TRUE(record) << record.error().message;
  std::vector<std::vector<std::string>> asked;
  for (const auto& run : record->Runs) {
    auto r = parseReceiptFile(
        readWholeFile(joinPath(joinPath(folder, run), "RECEIPT.json")).value_or(""));
    ASSERT_TRUE(r) << run;
    asked.push_back(r->Execution.RequestedArms);
  }
  const auto& pairs = end.at("pairs").as_array();
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(end.at("status").as_string(), "decided");
  EXPECT_EQ(pairs[0].at("decision").as_string(), "differs");
  EXPECT_EQ(pairs[0].at("decided_at_run").as_int64(), 7);
  EXPECT_EQ(pairs[1].at("decision").as_string(), "within_delta");
  EXPECT_EQ(pairs[1].at("decided_at_run").as_int64(), 6);
  ASSERT_EQ(asked.size(), 7u);
  EXPECT_EQ(asked[5], (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(asked[6], (std::vector<std::string>{"A", "B"}));
  StudyVerification checked = verifyStudyFolder(folder, srv->setup.bundle);
  EXPECT_EQ(checked.study.verdict, "verified") << ::testing::PrintToString(checked.study.findings);

  // An edited design no longer matches its runs' digests, nor its own spread.
  StudyRecord edited = *record;
  edited.Design->Plan.at("A-B").Rho = "0.5000";
  ASSERT_TRUE(writeWholeFile(joinPath(folder, "STUDY.json"), studyFileText(edited)));
  checked = verifyStudyFolder(folder, srv->setup.bundle);
  EXPECT_EQ(checked.study.verdict, "mismatch");
  const std::string findings = ::testing::PrintToString(checked.study.findings);
  EXPECT_NE(findings.find("design: rho of A-B is 0.5000, recomputed"), std::string::npos)
      << findings;
  EXPECT_NE(findings.find("study_design_sha256: recorded"), std::string::npos) << findings;

  // A record claiming a cap it never raised, or a status the replay does not end in.
  StudyRecord reopened = *record;
  reopened.Status = std::string(kStudyOpenAtCap);
  ASSERT_TRUE(writeWholeFile(joinPath(folder, "STUDY.json"), studyFileText(reopened)));
  checked = verifyStudyFolder(folder, srv->setup.bundle);
  EXPECT_EQ(checked.study.verdict, "mismatch");
  EXPECT_NE(::testing::PrintToString(checked.study.findings)
                .find("status: recorded open_at_cap, the replay of the design ends decided"),
            std::string::npos)
      << ::testing::PrintToString(checked.study.findings);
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
      // A stop leaves one run unlisted; past the folders a check names, none is looked at.
      {"more unlisted folders than a check names",
       [&] {
         stopDuringSecondRun(true);
         for (std::size_t i = 0; i <= kUnlistedNamedLimit; ++i) {
           char name[64];
           std::snprintf(name, sizeof name, "20260101T000000Z_%024x", static_cast<unsigned>(i));
           ASSERT_TRUE(createDirectories(joinPath(folder, name)));
         }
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
    // The slot is held: by a run of this service. Its agent and the sign-in query run at once,
    // so neither keeps the log.
    AgentPlan slow(std::string(kSignedIn) + "exec sleep 3000\n", /*keepLog=*/false);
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

// A lock belongs to an open file, not to a process, so two services in this process stand for
// two on one output folder: the one that holds a study's lock drives it, and the other shows it
// running there and neither resumes it nor writes its folder. (Two processes: startup/.)
TEST_F(ResumeStudyTest, AStudyWhoseLockIsHeldRunsInAnotherServiceAndIsNotResumed) {
  ASSERT_FALSE(folder.empty());
  stopDuringSecondRun(true);
  AgentPlan plan(std::string(kSignedIn) + "exec sleep 60000\n", /*keepLog=*/false);
  auto shown = [&] {
    json::object state = studyState(id);
    auto entries = json(call("GET", "/api/history")).at("entries").as_array();
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].at("status"), state.at("status")) << "the history and the study differ";
    EXPECT_EQ(entries[0].at("in_another_service"), state.at("in_another_service"));
    return std::string(state.at("status").as_string()) +
           (state.at("in_another_service").as_bool() ? " in another service" : "");
  };
  auto folderEntries = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(toFsPath(folder))) {
      names.insert(fromFsPath(e.path().filename()));
    }
    return names;
  };

  {
    // Any holder of the lock counts, whatever it does.
    auto held = FileLock::tryLock(joinPath(folder, std::string(kStudyLockName)));
    ASSERT_TRUE(held && *held);
    EXPECT_EQ(shown(), "running in another service");
    const auto before = folderEntries();
    const std::string recorded = readWholeFile(joinPath(folder, "STUDY.json")).value_or("");
    auto refused = resume();
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, "study is running in another service\n");
    EXPECT_EQ(folderEntries(), before);
    EXPECT_EQ(readWholeFile(joinPath(folder, "STUDY.json")).value_or(""), recorded);
    EXPECT_TRUE(srv->registry.all().empty());
    EXPECT_FALSE(srv->registry.slotTaken()) << "a refused resumption kept the slot";
  }
  EXPECT_EQ(shown(), "interrupted") << "the lock was given up";

  // A second service on the same output folder resumes the study and drives it.
  auto other = test_support::makeTestServer(out.path());
  ASSERT_TRUE(other);
  auto handler = other->routes();
  ASSERT_TRUE(handler) << handler.error().message;
  api::test_support::TestServer otherHttp(*handler);
  auto callOther = [&](std::string_view method, const std::string& target) {
    auto r = api::test_support::sendRequest(otherHttp.address(), method, target,
                                            {{"X-ZEVU-Lab-Token", other->token}},
                                            R"({"acknowledge_usage":true})");
    EXPECT_TRUE(r) << r.error().message;
    return r.value_or(api::test_support::ClientResponse{});
  };
  auto resumed = callOther("POST", "/api/study/" + id + "/resume");
  ASSERT_EQ(resumed.status, 202) << resumed.body;
  EXPECT_EQ(shown(), "running in another service");
  auto refused = resume();
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "study is running in another service\n");
  EXPECT_FALSE(srv->registry.slotTaken());
  // The service that drives it shows it as its own.
  auto own = json::parse(callOther("GET", "/api/study/" + id).body).as_object();
  EXPECT_EQ(own.at("status").as_string(), "running");
  EXPECT_FALSE(own.at("in_another_service").as_bool());

  // Ended there, it reads as it ended, and its lock is free.
  EXPECT_EQ(callOther("POST", "/api/study/" + id + "/cancel").status, 202);
  for (int i = 0; i < 1500 && other->registry.studyGoing(id); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(shown(), "cancelled");
  EXPECT_EQ(FileLock::heldElsewhere(joinPath(folder, std::string(kStudyLockName))).value_or(true),
            false);
  auto verified =
      test_support::runVerifier({"-resources", test_support::bundledResources(), folder});
  EXPECT_EQ(verified.exitStatus, 0u) << verified.output;
}

}  // namespace
}  // namespace zevu
