// Two services on one output folder: the real executable drives a study, and a service in this
// process, started on the same folder, shows that study running in another service and
// neither resumes it nor writes to it, until the first has been killed; the system has then
// released the first's lock, and the second takes the study up and finishes it.
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agent/testing/test_agent.h"
#include "api/testing/test_server.h"
#include "base/paths.h"
#include "platform/files.h"
#include "platform/testing/os_test_support.h"
#include "runs/study_record.h"
#include "runs/testing/run_folders.h"
#include "startup/testing/server_fixture.h"

namespace zevu {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

class TwoServicesTest : public test_support::LiveServiceTest {
 protected:
  json::object studyState(const std::string& id) {
    return json(call("GET", "/api/study/" + id)).as_object();
  }
  // The run folders in the study folder.
  static std::set<std::string> runFolders(const std::string& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(toFsPath(folder), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory()) names.insert(fromFsPath(it->path().filename()));
    }
    return names;
  }
};

TEST_F(TwoServicesTest, OneServiceDrivesAStudyUntilItEnds) {
  test_support::TempDir dir;
  // Every arm of the first service's agent takes a while, long enough to look at it.
  ASSERT_TRUE(writeWholeFile(dir.file("plan.txt"), std::string(test_support::kSignedIn) +
                                                       "exec file started.txt yes\n"
                                                       "exec sleep 1500\n" +
                                                       test_support::perfectAgentPlan()));
  auto first = test_support::startServiceProcess(dir, out.path());
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_FALSE(first->host.empty()) << first->console;
  auto started = api::test_support::sendRequest(
      first->host, "POST", "/api/study", {{"X-ZEVU-Lab-Token", first->token}},
      R"({"arms":["A"],"repeats":3,"acknowledge_usage":true})");
  ASSERT_TRUE(started && started->status == 202) << (started ? started->body : "");
  const std::string id(json::parse(started->body).at("study_id").as_string());
  for (int i = 0; i < 1200 && test_support::countNamed(out.path(), "started.txt") == 0; ++i) {
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(test_support::countNamed(out.path(), "started.txt"), 1) << "no run started";

  // This service sees the study running in the other, and is refused its resumption.
  test_support::AgentPlan plan(std::string(test_support::kSignedIn) +
                               test_support::perfectAgentPlan());
  json::object state = studyState(id);
  EXPECT_EQ(state.at("status").as_string(), "running");
  EXPECT_TRUE(state.at("in_another_service").as_bool());
  const std::string folder(state.at("output_folder").as_string());
  auto history = json(call("GET", "/api/history")).at("entries").as_array();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].at("status").as_string(), "running");
  EXPECT_TRUE(history[0].at("in_another_service").as_bool());
  const auto before = runFolders(folder);
  EXPECT_EQ(before.size(), 1u);
  auto refused = call("POST", "/api/study/" + id + "/resume", R"({"acknowledge_usage":true})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "study is running in another service\n");
  EXPECT_TRUE(srv->registry.all().empty()) << "this service started a run";

  // Killed, the first service holds nothing: the study is interrupted, and resumed here.
  ASSERT_TRUE(test_support::sendKill(first->pid));
  EXPECT_FALSE(test_support::waitForEnd(first->pid).empty());
  // An agent the kill left behind finishes in its arm.
  std::this_thread::sleep_for(2500ms);
  state = studyState(id);
  EXPECT_EQ(state.at("status").as_string(), "interrupted");
  EXPECT_FALSE(state.at("in_another_service").as_bool());
  auto resumed = call("POST", "/api/study/" + id + "/resume", R"({"acknowledge_usage":true})");
  ASSERT_EQ(resumed.status, 202) << resumed.body;
  json::object end;
  for (int i = 0; i < 3000; ++i) {
    end = studyState(id);
    if (end.at("status").as_string() != "running" && end.at("status").as_string() != "queued")
      break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(end.at("status").as_string(), "complete") << end.at("error");

  // Three runs listed and the cut-off one recorded: nothing in the folder that STUDY.json does
  // not account for, and the study verifies.
  auto record = parseStudyFile(readWholeFile(joinPath(folder, "STUDY.json")).value_or(""));
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->Status, "complete");
  EXPECT_EQ(record->Runs.size(), 3u);
  EXPECT_EQ(record->InterruptedRuns.size() + record->Runs.size(), runFolders(folder).size());
  EXPECT_EQ(test_support::countNamed(folder, "RECEIPT.json"), 3);
  auto verified =
      test_support::runVerifier({"-resources", test_support::bundledResources(), folder});
  EXPECT_EQ(verified.exitStatus, 0u) << verified.output;
}

}  // namespace
}  // namespace zevu
