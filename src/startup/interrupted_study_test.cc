// A study whose service ends during its second run, by SIGKILL (as a crash or a closed
// terminal's hard end) or by a stop signal, taken up by a later start of the service: the real
// executable runs the first part, a service in this process the rest.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "agent/testing/test_agent.h"
#include "api/testing/test_server.h"
#include "base/paths.h"
#include "platform/environment.h"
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

class InterruptedStudyTest : public test_support::LiveServiceTest {
 protected:
  // Starts the real service over this test's output base, has it start a study of three runs
  // whose every arm takes a while, and ends the service by stop once the second run's agent has
  // started. Returns the study's ID, or "" (a test failure).
  std::string studyCutOffBy(bool kill) {
    test_support::TempDir dir;
    EXPECT_TRUE(writeWholeFile(dir.file("plan.txt"), std::string(test_support::kSignedIn) +
                                                         "exec file started.txt yes\n"
                                                         "exec sleep 1500\n" +
                                                         test_support::perfectAgentPlan()));
    auto service = test_support::startServiceProcess(dir, out.path());
    EXPECT_TRUE(service) << service.error().message;
    if (!service) return "";
    std::string id;
    const int earlier = test_support::countNamed(out.path(), "started.txt");
    if (!service->host.empty()) {
      auto started = api::test_support::sendRequest(
          service->host, "POST", "/api/study", {{"X-ZEVU-Lab-Token", service->token}},
          R"({"arms":["A"],"repeats":3,"acknowledge_usage":true})");
      EXPECT_TRUE(started && started->status == 202) << (started ? started->body : "");
      if (started && started->status == 202) {
        id = std::string(json::parse(started->body).at("study_id").as_string());
      }
    } else {
      ADD_FAILURE() << service->console;
    }
    // The second run's agent has started once the second arm leaves its mark.
    for (int i = 0; !id.empty() && i < 1200 &&
                    test_support::countNamed(out.path(), "started.txt") < earlier + 2;
         ++i) {
      std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(test_support::countNamed(out.path(), "started.txt"), earlier + 2)
        << "the second run did not start";
    EXPECT_TRUE(kill ? test_support::sendKill(service->pid)
                     : test_support::sendTerminate(service->pid));
    EXPECT_EQ(test_support::waitForEnd(service->pid), kill ? "signal 9" : "signal 15");
    // An agent the kill left behind finishes in its arm; the stop signal ended it already.
    std::this_thread::sleep_for(2500ms);
    return id;
  }

  json::object studyState(const std::string& id) {
    return json(call("GET", "/api/study/" + id)).as_object();
  }
};

TEST_F(InterruptedStudyTest, StudyCutOffDuringItsSecondRunIsFinishedByALaterStart) {
#ifdef _WIN32
  GTEST_SKIP() << "the test's child process is started and ended through POSIX calls";
#endif
  for (bool kill : {true, false}) {
    SCOPED_TRACE(kill ? "SIGKILL" : "SIGTERM");
    const std::string id = studyCutOffBy(kill);
    ASSERT_FALSE(id.empty());

    json::object before = studyState(id);
    EXPECT_EQ(before.at("status").as_string(), "interrupted");
    EXPECT_EQ(before.at("completed_runs").as_int64(), 1);
    const std::string folder(before.at("output_folder").as_string());
    auto recorded = parseStudyFile(readWholeFile(joinPath(folder, "STUDY.json")).value_or(""));
    ASSERT_TRUE(recorded) << recorded.error().message;
    EXPECT_EQ(recorded->Status, "running");
    EXPECT_EQ(test_support::countNamed(folder, "RECEIPT.json"), 1);

    test_support::AgentPlan plan(std::string(test_support::kSignedIn) +
                                 test_support::perfectAgentPlan());
    auto resumed = call("POST", "/api/study/" + id + "/resume", R"({"acknowledge_usage":true})");
    ASSERT_EQ(resumed.status, 202) << resumed.body;
    json::object end;
    for (int i = 0; i < 1500; ++i) {
      end = studyState(id);
      if (end.at("status").as_string() == "complete" || end.at("status").as_string() == "failed")
        break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(end.at("status").as_string(), "complete");

    auto record = parseStudyFile(readWholeFile(joinPath(folder, "STUDY.json")).value_or(""));
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ(record->Status, "complete");
    EXPECT_EQ(record->Runs.size(), 3u);
    ASSERT_EQ(record->InterruptedRuns.size(), 1u);
    EXPECT_EQ(record->ResumedAt.size(), 1u);
    const std::string cutOff = joinPath(folder, record->InterruptedRuns[0]);
    EXPECT_TRUE(fs::is_directory(toFsPath(cutOff)));
    EXPECT_FALSE(fs::exists(toFsPath(joinPath(cutOff, "RECEIPT.json"))));
    EXPECT_EQ(test_support::countNamed(folder, "RECEIPT.json"), 3);

    // The verifier and the service agree: three runs verified, the cut-off one left out.
    const std::string resources = test_support::bundledResources();
    auto verified = test_support::runVerifier({"-resources", resources, folder});
    EXPECT_EQ(verified.exitStatus, 0u) << verified.output;
    auto compared =
        test_support::runVerifier({"-resources", resources, "-compare", "-json", folder});
    EXPECT_EQ(compared.exitStatus, 0u) << compared.output;
    auto served = call("GET", "/api/compare?study=" + id);
    EXPECT_EQ(compared.output, served.body);
    json::object comparison = json(served).as_object();
    EXPECT_EQ(comparison.at("runs").as_array().size(), 3u);
    ASSERT_EQ(comparison.at("excluded").as_array().size(), 1u);
    EXPECT_EQ(comparison.at("excluded").as_array()[0].at("verdict").as_string(), "interrupted");
  }
}

}  // namespace
}  // namespace zevu
