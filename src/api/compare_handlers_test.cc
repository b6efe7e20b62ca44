// The comparison endpoints through a live server on 127.0.0.1 with the test agent as the agent,
// and zevu-lab-verify -compare over the same folders.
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
// verify) leaves an answers file that scores no task, so that B earns only the T5 artifact's
// point.
std::string twoConditionPlan() {
  return std::string(kSignedIn) + test_support::perfectAgentPlan() +
         "exec~Verify file answers.json {}\n";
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
  // value itself. Over 3 runs × 10 tasks A alone scores every task, so the 30 pairs are all
  // discordant one way and p = 2 · 2^-30.
  const auto& conditions = doc.at("conditions").as_array();
  ASSERT_EQ(conditions.size(), 2u);
  const struct {
    const char* key;
    const char* label;
    double mean;
    std::int64_t scored;
  } want[] = {{"A", "Baseline", 11, 3}, {"B", "Verify before claiming", 1, 0}};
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
      EXPECT_EQ(task.value(), json::object({{"scored", want[i].scored}, {"runs", 3}}))
          << task.key();
    }
  }
  const auto& pairs = doc.at("pairs").as_array();
  ASSERT_EQ(pairs.size(), 1u);
  const auto& pair = pairs[0].as_object();
  EXPECT_EQ(pair.at("x"), "A");
  EXPECT_EQ(pair.at("y"), "B");
  EXPECT_EQ(pair.at("pairs"), 30);
  EXPECT_EQ(pair.at("x_only"), 30);
  EXPECT_EQ(pair.at("y_only"), 0);
  EXPECT_EQ(pair.at("difference").to_number<double>(), 1.0);
  EXPECT_NEAR(pair.at("mcnemar_p").to_number<double>(), 1.862645149230957e-09, 1e-22);
  const auto& ci = pair.at("ci95").as_array();
  ASSERT_EQ(ci.size(), 2u);
  EXPECT_LT(ci[0].to_number<double>(), 1.0);
  EXPECT_EQ(ci[1].to_number<double>(), 1.0);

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
           "A  Baseline                   3        11.00  11.00 to 11.00      0\n",
           "B  Verify before claiming     3         1.00  1.00 to 1.00        0\n",
           "T10        3/3      0/3\n",
           "A vs B: 30 pairs; A scored 30 tasks that B missed, B scored 0 that A missed; "
           "difference "
           "+100.0 points of 100 (95 % CI +",
           "McNemar p < 0.0001: unlikely to be run-to-run noise alone\n",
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
  EXPECT_NE(csv.body.find(",B,T10,false,false,0,false\r\n"), std::string::npos);

  // A run whose files changed is left out, by the service and by the verifier.
  const auto runFolder = findRunFolder(srv->setup, runIDs[1]);
  ASSERT_TRUE(runFolder);
  ASSERT_TRUE(writeWholeFile(joinPath(*runFolder, "arm-B/answers.json"), "{ }"));
  answer = call("GET", "/api/compare?study=" + studyID);
  const json::object changed = json(answer).as_object();
  EXPECT_EQ(changed.at("runs"), json::array({runs[0], runs[2]}));
  EXPECT_EQ(changed.at("excluded"),
            json::array({json::object({{"run_id", runIDs[1]}, {"verdict", "mismatch"}})}));
  EXPECT_EQ(changed.at("conditions").at(0).at("runs"), 2);
  printed = test_support::runVerifier(
      {"-resources", test_support::bundledResources(), "-compare", "-json", *folder});
  EXPECT_EQ(printed.exitStatus, 1u);
  EXPECT_EQ(printed.output, answer.body);

  // A run folder that lies in the study folder without STUDY.json listing it is compared by
  // both, as the history lists it; the study itself no longer verifies.
  const std::string extra = test_support::makeRunFolder(work.path(), {"A", "B"});
  ASSERT_FALSE(extra.empty());
  const std::string moved = test_support::copyFolder(extra, *folder);
  answer = call("GET", "/api/compare?study=" + studyID);
  const json::object widened = json(answer).as_object();
  const auto& used = widened.at("runs").as_array();
  ASSERT_EQ(used.size(), 3u);
  EXPECT_EQ(std::string(used[2].as_string()), runIDOfFolderName(lastComponent(moved)).value_or(""))
      << "the newest";
  printed = test_support::runVerifier(
      {"-resources", test_support::bundledResources(), "-compare", "-json", *folder});
  EXPECT_EQ(printed.exitStatus, 1u);
  EXPECT_EQ(printed.output, answer.body);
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
