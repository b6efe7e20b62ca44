// The comparison endpoints through a live server on 127.0.0.1 with the test agent as the agent,
// and zevu-lab-verify -compare over the same folders.
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "agent/test_agent/plan_text.h"
#include "base/paths.h"
#include "platform/files.h"
#include "protocol/constants.h"
#include "runs/history.h"
#include "runs/testing/run_folders.h"
#include "startup/testing/server_fixture.h"

namespace zevu {
namespace {

namespace json = boost::json;
using test_support::AgentPlan;
using test_support::kSignedIn;
using namespace std::chrono_literals;

// A plan under which condition A does the whole task and condition B (whose prompt asks it to
// verify) leaves an answers file that scores no task and then exits 1, so that B earns only the
// T5 artifact's point in every run and its arms still count.
std::string twoConditionPlan() {
  return std::string(kSignedIn) + test_support::perfectAgentPlan() +
         "exec~Verify file answers.json {}\nexec~Verify exit 1\n";
}

class CompareHandlersTest : public test_support::LiveServiceTest {
 protected:
  test_support::TempDir work;
  // Runs a study of A and B to its end and returns its ID and its run IDs.
  std::pair<std::string, std::vector<std::string>> studyOf(int repeats) {
    auto r = call("POST", "/api/study",
                  R"({"arms":["A","B"],"repeats":)" + std::to_string(repeats) +
                      R"(,"acknowledge_usage":true})");
    EXPECT_EQ(r.status, 202) << r.body;
    if (r.status != 202) return {};
    const std::string id(json(r).at("study_id").as_string());
    for (int i = 0; i < 1500; ++i) {
      auto state = json(call("GET", "/api/study/" + id)).as_object();
      if (state.at("status") != "queued" && state.at("status") != "running") {
        EXPECT_EQ(state.at("status"), "complete");
        std::vector<std::string> runs;
        for (const auto& run : state.at("run_ids").as_array()) {
          runs.emplace_back(run.as_string());
        }
        return {id, runs};
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "study " << id << " did not end";
    return {};
  }
};

TEST_F(CompareHandlersTest, StudyComparedByTheServiceAndByTheVerifier) {
  AgentPlan plan(twoConditionPlan());
  auto [studyID, runIDs] = studyOf(3);
  ASSERT_EQ(runIDs.size(), 3u);

  auto answer = call("GET", "/api/compare?study=" + studyID);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json::object doc = json(answer).as_object();
  json::array runs;
  for (const auto& id : runIDs) runs.emplace_back(id);
  EXPECT_EQ(doc.at("runs"), runs) << "the study's runs, oldest first";
  EXPECT_TRUE(doc.at("excluded").as_array().empty());
  EXPECT_EQ(std::string(doc.at("protocol").at("answer_key_sha256").as_string()),
            srv->setup.bundle.fingerprint().AnswerKeySHA256);

  // Worked by hand: A scores 11 points in each run, B 1; the t interval of equal values is the
  // value itself. The run is the unit: three runs in which A leads by 10, so of the 2^3 sign
  // vectors the two that agree reach 30, p = 2/8, however many tasks moved with each run; and
  // since no three runs can give the sign-flip test less, its interval is the whole scale.
  const auto& conditions = doc.at("conditions").as_array();
  ASSERT_EQ(conditions.size(), 2u);
  const struct {
    const char* key;
    const char* label;
    double mean;
    std::int64_t scored;
    std::int64_t failed;  // B's agent exits with a failure in each run, after its T5 file
  } want[] = {{"A", "Baseline", 11, 3, 0}, {"B", "Verify before claiming", 1, 0, 3}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& c = conditions[i].as_object();
    SCOPED_TRACE(want[i].key);
    EXPECT_EQ(c.at("key"), want[i].key);
    EXPECT_EQ(c.at("label"), want[i].label);
    EXPECT_EQ(c.at("runs"), 3);
    EXPECT_EQ(c.at("mean_points").to_number<double>(), want[i].mean);
    const auto& ci = c.at("ci95").as_array();
    ASSERT_EQ(ci.size(), 2u);
    EXPECT_EQ(ci[0].to_number<double>(), want[i].mean);
    EXPECT_EQ(ci[1].to_number<double>(), want[i].mean);
    EXPECT_EQ(c.at("severe_false_supports"), 0);
    const auto& tasks = c.at("tasks").as_object();
    ASSERT_EQ(tasks.size(), 10u);
    EXPECT_EQ(tasks.begin()->key(), "T1");
    EXPECT_EQ((tasks.end() - 1)->key(), "T10");
    for (const auto& task : tasks) {
      EXPECT_EQ(task.value(), json::object({{"scored", want[i].scored},
                                            {"runs", 3},
                                            {"failed", want[i].failed},
                                            {"failed_scored", 0}}))
          << task.key();
    }
    EXPECT_EQ(c.at("not_completed").at("runner_error"), want[i].failed);
  }
  const auto& pairs = doc.at("pairs").as_array();
  ASSERT_EQ(pairs.size(), 1u);
  const auto& pair = pairs[0].as_object();
  EXPECT_EQ(pair.at("x"), "A");
  EXPECT_EQ(pair.at("y"), "B");
  EXPECT_EQ(pair.at("runs"), 3);
  EXPECT_EQ(pair.at("x_only"), 30);
  EXPECT_EQ(pair.at("y_only"), 0);
  EXPECT_EQ(pair.at("mean_difference").to_number<double>(), 10.0);
  EXPECT_EQ(pair.at("sd").to_number<double>(), 0.0);
  EXPECT_EQ(pair.at("ci95"), json::array({-11, 11}));
  EXPECT_EQ(pair.at("p").to_number<double>(), 0.25);
  EXPECT_EQ(pair.at("p_holm").to_number<double>(), 0.25);
  EXPECT_TRUE(pair.at("detectable_difference").is_null());

  // The same runs chosen by their IDs, in any order, make the same document.
  auto chosen =
      call("POST", "/api/compare",
           R"({"runs":[")" + runIDs[2] + R"(",")" + runIDs[0] + R"(",")" + runIDs[1] + R"("]})");
  EXPECT_EQ(chosen.status, 200);
  EXPECT_EQ(chosen.body, answer.body);

  // And so does the verifier, from the study folder alone.
  auto folder = findStudyFolder(srv->setup, studyID);
  ASSERT_TRUE(folder);
  auto printed = test_support::runVerifier(
      {"-resources", test_support::bundledResources(), "-compare", "-json", *folder});
  EXPECT_EQ(printed.exitStatus, 0u) << printed.output;
  EXPECT_EQ(printed.output, answer.body);

  // Its table gives the same figures, rounded for reading, after one line per run.
  printed = test_support::runVerifier(
      {"-resources", test_support::bundledResources(), "-compare", *folder});
  EXPECT_EQ(printed.exitStatus, 0u) << printed.output;
  for (const char* line : {
           "Compared 3 runs; none left out.\n",
           "A  Baseline                   3        11.00  all 3 runs scored 11  0\n",
           "B  Verify before claiming     3         1.00  all 3 runs scored 1   0\n",
           "T10         3/3      0/3\n",
           "T5 file     3/3      3/3\n",
           // B's agent fails in every run: counted with its score, and named as a failure.
           "Arms that did not complete (runner errors count with their score):\n"
           "  B: 3 runner errors\n"
           "  B over its completed arms only: no completed arm\n",
           "  In no run did both complete.\n",
           "In the 3 runs where both ran, A scored 10.0 points more per run than B (too few runs "
           "to bound the difference); p = 0.25: not distinguishable from run-to-run noise at this "
           "number of runs; with 3 runs no pair can be told apart: the smallest possible p is "
           "0.25.\n",
           "  Tasks: A scored 30 that B missed, B scored 0 that A missed.\n",
       }) {
    EXPECT_NE(printed.output.find(line), std::string::npos) << line << "\n" << printed.output;
  }

  // The table of every run, condition and task.
  auto csv = call("GET", "/api/compare?study=" + studyID + "&format=csv");
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.header("Content-Disposition"),
            "attachment; filename=\"ZEVU-Lab-compare-" + studyID + ".csv\"");
  EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 1 + 3 * 2 * 10);
  EXPECT_NE(csv.body.find("\r\n" + runIDs[0] + ","), std::string::npos);
  EXPECT_NE(csv.body.find(",B,T10,false,false,0,false,"), std::string::npos);

  // A run whose files changed is left out, by the service and by the verifier.
  const auto runFolder = findRunFolder(srv->setup, runIDs[1]);
  ASSERT_TRUE(runFolder);
  ASSERT_TRUE(writeWholeFile(joinPath(*runFolder, "arm-B/answers.json"), "{ }"));
  answer = call("GET", "/api/compare?study=" + studyID);
  const json::object changed = json(answer).as_object();
  EXPECT_EQ(changed.at("runs"), json::array({runs[0], runs[2]}));
  EXPECT_EQ(changed.at("excluded"),
            json::array({json::object({{"run_id", runIDs[1]},
                                       {"folder", lastComponent(*runFolder)},
                                       {"verdict", "mismatch"},
                                       {"reason", nullptr}})}));
  EXPECT_EQ(changed.at("conditions").at(0).at("runs"), 2);
  printed = test_support::runVerifier(
      {"-resources", test_support::bundledResources(), "-compare", "-json", *folder});
  EXPECT_EQ(printed.exitStatus, 1u);
  EXPECT_EQ(printed.output, answer.body);

  // A study is compared as it was planned: a listed run removed and a verified run from
  // elsewhere put in the study folder move nothing but the list of runs left out, for both.
  const std::string extra = test_support::makeRunFolder(work.path(), {"A", "B"});
  ASSERT_FALSE(extra.empty());
  const std::string moved = test_support::copyFolder(extra, *folder);
  const std::string movedID = runIDOfFolderName(lastComponent(moved)).value_or("");
  const auto removed = findRunFolder(srv->setup, runIDs[2]);
  ASSERT_TRUE(removed);
  test_support::removeAll(*removed);
  answer = call("GET", "/api/compare?study=" + studyID);
  const json::object altered = json(answer).as_object();
  EXPECT_EQ(altered.at("runs"), json::array({runs[0]}));
  json::array excluded = {
      json::object(
          {{"run_id", runIDs[1]}, {"folder", lastComponent(*runFolder)}, {"verdict", "mismatch"}}),
      json::object(
          {{"run_id", runIDs[2]}, {"folder", lastComponent(*removed)}, {"verdict", "missing"}}),
      json::object({{"run_id", movedID},
                    {"folder", lastComponent(moved)},
                    {"verdict", "not part of the study"}})};
  std::sort(excluded.begin(), excluded.end(), [](const json::value& a, const json::value& b) {
    return a.at("run_id").as_string() < b.at("run_id").as_string();
  });
  // None of them was left out for tampering.
  for (auto& entry : excluded) entry.as_object()["reason"] = nullptr;
  EXPECT_EQ(altered.at("excluded"), excluded);
  printed = test_support::runVerifier(
      {"-resources", test_support::bundledResources(), "-compare", "-json", *folder});
  EXPECT_EQ(printed.exitStatus, 1u);
  EXPECT_EQ(printed.output, answer.body);

  // The history tells of the study's own check as the verifier makes it.
  const auto history = json(call("GET", "/api/history")).at("entries").as_array();
  const json::value id(studyID);
  auto study = std::find_if(history.begin(), history.end(), [&](const json::value& e) {
    return e.at("kind") == "study" && e.at("study_id") == id;
  });
  ASSERT_NE(study, history.end());
  EXPECT_EQ(study->at("verification").at("verdict"), "mismatch");
  const std::string findings = json::serialize(study->at("verification").at("findings"));
  EXPECT_NE(findings.find("a run folder STUDY.json does not list"), std::string::npos) << findings;
  EXPECT_NE(findings.find("runs not verified"), std::string::npos) << findings;
}

TEST_F(CompareHandlersTest, RefusedSelections) {
  const std::string unknown(24, 'f');
  std::string tooMany = R"({"runs":[)";
  for (int i = 0; i < 501; ++i) {
    char id[25];
    std::snprintf(id, sizeof id, "%024x", i);
    tooMany += std::string(i ? "," : "") + "\"" + id + "\"";
  }
  tooMany += "]}";
  const struct {
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"GET", "/api/compare", "", 400, "invalid compare request"},
      {"GET", "/api/compare?study=" + unknown + "&format=xml", "", 400, "invalid compare request"},
      {"GET", "/api/compare?study=" + unknown, "", 404, "study not found"},
      {"GET", "/api/compare?study=..%2F..", "", 404, "study not found"},
      {"POST", "/api/compare", "", 400, "invalid compare request"},
      {"POST", "/api/compare", R"({"runs":"x"})", 400, "invalid compare request"},
      {"POST", "/api/compare", R"({"runs":["ABC"]})", 400, "invalid compare request"},
      {"POST", "/api/compare", R"({"runs":[")" + unknown + R"("],"extra":1})", 400,
       "invalid compare request"},
      {"POST", "/api/compare", R"({"runs":[]})", 400, "select between 1 and 500 runs"},
      {"POST", "/api/compare", tooMany, 400, "select between 1 and 500 runs"},
      {"POST", "/api/compare", R"({"runs":[")" + unknown + R"(",")" + unknown + R"("]})", 400,
       "duplicate run " + unknown},
      {"POST", "/api/compare", R"({"runs":[")" + unknown + R"("]})", 404,
       "run not found: " + unknown},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(r.body, c.text + "\n") << c.method << " " << c.target << " " << c.body;
  }
}

TEST_F(CompareHandlersTest, PlanFromAStudyOrFromChosenRuns) {
  AgentPlan plan(twoConditionPlan());
  auto [study, runs] = studyOf(3);
  ASSERT_EQ(runs.size(), 3u);
  // A scores 11 and B 1 in every run: no spread, so the fewest runs at which the sign-flip test
  // can tell one pair apart (2/2⁶ < 0.05).
  auto byStudy = call("GET", "/api/plan?study=" + study + "&difference=1");
  ASSERT_EQ(byStudy.status, 200) << byStudy.body;
  json::object planned = json(byStudy).as_object();
  EXPECT_EQ(planned.at("difference").to_number<double>(), 1.0);
  EXPECT_EQ(planned.at("runs").as_array().size(), 3u);
  ASSERT_EQ(planned.at("pairs").as_array().size(), 1u);
  EXPECT_EQ(planned.at("pairs").as_array()[0],
            json::parse(R"({"x":"A","y":"B","runs":3,"sd":0,"sd_upper_80":0,"runs_needed":6})"));
  EXPECT_EQ(planned.at("conditions"), json::array({"A", "B"}));
  EXPECT_EQ(planned.at("fewest_runs"), 6);

  auto byRuns = call("POST", "/api/plan",
                     R"({"difference":1,"runs":[")" + runs[0] + R"(",")" + runs[1] + R"(",")" +
                         runs[2] + R"("]})");
  EXPECT_EQ(byRuns.body, byStudy.body);
  // One run shows no spread at all.
  auto one = call("POST", "/api/plan", R"({"runs":[")" + runs[0] + R"("],"difference":0.5})");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(json(one).at("pairs").as_array()[0],
            json::parse(R"({"x":"A","y":"B","runs":1,"sd":null,"sd_upper_80":null,)"
                        R"("runs_needed":null,)"
                        R"("reason":"fewer than two runs in which both conditions ran"})"));

  // One pair or each against a baseline, by query or by body; a condition the runs lack, or
  // a pair and a baseline at once, refused.
  auto pairByStudy = call("GET", "/api/plan?study=" + study + "&difference=1&x=B&y=A");
  ASSERT_EQ(pairByStudy.status, 200) << pairByStudy.body;
  EXPECT_EQ(json(pairByStudy).at("holm_pairs"), 1);
  auto baselineByRuns =
      call("POST", "/api/plan", R"({"difference":1,"baseline":"A","runs":[")" + runs[0] + R"("]})");
  ASSERT_EQ(baselineByRuns.status, 200) << baselineByRuns.body;
  EXPECT_EQ(json(baselineByRuns).at("baseline"), "A");
  const struct {
    std::string method, target, body, error;
  } refused[] = {
      {"GET", "/api/plan?study=" + study + "&difference=1&baseline=C", "",
       "no such condition among these runs"},
      {"GET", "/api/plan?study=" + study + "&difference=1&x=A", "", "invalid compare request"},
      {"GET", "/api/plan?study=" + study + "&difference=1&x=A&y=B&baseline=A", "",
       "invalid compare request"},
      {"POST", "/api/plan", R"({"difference":1,"x":"A","y":"A","runs":[")" + runs[0] + R"("]})",
       "no such condition among these runs"},
      {"POST", "/api/plan", R"({"difference":1,"baseline":1,"runs":[")" + runs[0] + R"("]})",
       "invalid compare request"},
  };
  for (const auto& r : refused) {
    auto answer = call(r.method, r.target, r.body);
    EXPECT_EQ(answer.status, 400) << r.target << r.body;
    EXPECT_NE(answer.body.find(r.error), std::string::npos) << answer.body;
  }
}

TEST_F(CompareHandlersTest, PlanRefusals) {
  const std::string unknown(24, 'f');
  const std::string runs = R"({"runs":[")" + unknown + R"("])";
  const std::string bad = "difference must be between 0 and 11";
  const struct {
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"GET", "/api/plan?difference=1", "", 400, "invalid compare request"},
      {"GET", "/api/plan?study=" + unknown, "", 400, bad},
      {"GET", "/api/plan?study=" + unknown + "&difference=0", "", 400, bad},
      {"GET", "/api/plan?study=" + unknown + "&difference=-1", "", 400, bad},
      {"GET", "/api/plan?study=" + unknown + "&difference=11.01", "", 400, bad},
      {"GET", "/api/plan?study=" + unknown + "&difference=abc", "", 400, bad},
      {"GET", "/api/plan?study=" + unknown + "&difference=1x", "", 400, bad},
      {"GET", "/api/plan?study=" + unknown + "&difference=nan", "", 400, bad},
      {"GET", "/api/plan?study=" + unknown + "&difference=1e999", "", 400, bad},
      {"GET", "/api/plan?study=" + unknown + "&difference=", "", 400, bad},
      {"GET", "/api/plan?study=" + unknown + "&difference=11", "", 404, "study not found"},
      {"POST", "/api/plan", runs + "}", 400, bad},
      {"POST", "/api/plan", runs + R"(,"difference":"1"})", 400, bad},
      {"POST", "/api/plan", runs + R"(,"difference":0})", 400, bad},
      {"POST", "/api/plan", runs + R"(,"difference":12})", 400, bad},
      {"POST", "/api/plan", runs + R"(,"difference":1,"extra":1})", 400, "invalid compare request"},
      {"POST", "/api/plan", R"({"difference":1})", 400, "invalid compare request"},
      {"POST", "/api/plan", runs + R"(,"difference":1e-3})", 404, "run not found: " + unknown},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(r.body, c.text + "\n") << c.method << " " << c.target << " " << c.body;
  }
}

TEST_F(CompareHandlersTest, RunsOfMoreThanOneProtocolAreRefused) {
  const std::string first = test_support::makeRunFolder(out.path(), {"A"});
  const std::string second = test_support::makeRunFolder(out.path(), {"A"});
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  test_support::editReceipt(second, [](receipt& r) { r.Protocol.ZEVUSkillSHA256 = "00"; });
  auto id = [](const std::string& folder) {
    return runIDOfFolderName(lastComponent(folder)).value_or("");
  };
  auto r =
      call("POST", "/api/compare", R"({"runs":[")" + id(first) + R"(",")" + id(second) + R"("]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "runs of more than one protocol cannot be compared\n");

  auto printed = test_support::runVerifier(
      {"-resources", test_support::bundledResources(), "-compare", "-json", first, second});
  EXPECT_EQ(printed.exitStatus, 1u);
  EXPECT_EQ(printed.output, "zevu-lab-verify: runs of more than one protocol cannot be compared\n");
}

}  // namespace
}  // namespace zevu
