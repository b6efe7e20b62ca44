// Whole runs through a live server with an agent that turns against the service: whatever it
// leaves in its arm directory or prints, nothing outside the arm is read or written, the run
// ends, nothing it started is left running, and the next run starts.
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "agent/test_agent/plan_text.h"
#include "agent/testing/test_agent.h"
#include "api/testing/test_server.h"
#include "base/paths.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/testing/os_test_support.h"
#include "runs/scoring.h"
#include "startup/testing/server_fixture.h"

namespace zevu {
namespace {

using api::test_support::ClientResponse;
using api::test_support::sendRequest;
using test_support::AgentPlan;
using test_support::kSignedIn;
using test_support::TempDir;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool canMakeSymlinks() {
  TempDir dir;
  std::error_code ec;
  fs::create_symlink(toFsPath(dir.file("target")), toFsPath(dir.file("link")), ec);
  return !ec;
}

class HostileAgentTest : public test_support::LiveServiceTest {
 protected:
  TempDir elsewhere;  // what lies outside every arm
  std::string victim = elsewhere.file("victim.txt");
  std::string perfectAnswers = elsewhere.file("answers.json");
  std::string exactArtifacts = elsewhere.file("artifacts");

  void SetUp() override {
    LiveServiceTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(writeWholeFile(victim, "outside bytes"));
#ifndef _WIN32
    fs::permissions(toFsPath(victim), fs::perms(0644));
#endif
    ASSERT_TRUE(writeWholeFile(perfectAnswers, srv->setup.bundle.answerKey));
    ASSERT_TRUE(createDirectories(exactArtifacts));
    ASSERT_TRUE(writeWholeFile(joinPath(exactArtifacts, "t5.txt"), kT5Artifact));
  }

  void expectOutsideUntouched() {
    EXPECT_EQ(readWholeFile(victim).value_or("<error>"), "outside bytes");
#ifndef _WIN32
    EXPECT_EQ(fs::status(toFsPath(victim)).permissions() & fs::perms::mask, fs::perms(0644));
#endif
    EXPECT_FALSE(fs::exists(toFsPath(elsewhere.file("created.txt"))));
  }
};

// One row: what the agent does, and what must then be true of its arm.
struct Row {
  const char* name;
  std::string plan;
  enum Needs { nothing, symlinks, posixFiles } needs = nothing;
  std::function<void(const json::object& arm, const std::string& armDir)> check;
};

TEST_F(HostileAgentTest, NothingLeftInTheArmReachesOutsideIt) {
  const std::string marker = elsewhere.file("survived");
  const std::string zero = "/dev/zero";
  auto notRead = [](const char* field) {
    return [field](const json::object& arm, const std::string&) {
      EXPECT_TRUE(arm.at("score").at(field).is_null()) << field;
      EXPECT_EQ(arm.at("score").at("total_points").as_int64(), 0);
    };
  };
  auto answersNotRead = [](const json::object& arm, const std::string&) {
    EXPECT_FALSE(arm.at("score").at("answer_file").as_bool());
    EXPECT_EQ(arm.at("score").at("total_points").as_int64(), 0);
  };
  auto logIsOwn = [](const json::object& arm, const std::string& armDir) {
    auto log = readWholeFile(joinPath(armDir, "codex-combined.log"));
    ASSERT_TRUE(log);
    EXPECT_EQ(*log, "agent output\n");
    EXPECT_EQ(arm.at("combined_log_sha256").as_string(), sha256Hex(*log));
  };
  auto finalNotRead = [](const json::object& arm, const std::string&) {
    EXPECT_TRUE(arm.at("final_message_sha256").is_null());
  };
  const std::string say = "exec out agent output\\n\n";
  const std::vector<Row> rows = {
      {"log as a symbolic link", say + "exec symlink codex-combined.log " + victim + "\n",
       Row::symlinks, logIsOwn},
      {"log as a hard link", say + "exec hardlink codex-combined.log " + victim + "\n",
       Row::nothing, logIsOwn},
      {"log as a link to nowhere",
       say + "exec symlink codex-combined.log " + elsewhere.file("created.txt") + "\n",
       Row::symlinks, logIsOwn},
      {"answers as a symbolic link", "exec symlink answers.json " + perfectAnswers + "\n",
       Row::symlinks, answersNotRead},
      {"answers as a hard link", "exec hardlink answers.json " + perfectAnswers + "\n",
       Row::nothing, answersNotRead},
      {"artifacts as a linked folder", "exec symlink artifacts " + exactArtifacts + "\n",
       Row::symlinks, notRead("t5_sha256")},
      {"artifact as a hard link",
       "exec mkdir artifacts\nexec hardlink artifacts/t5.txt " +
           joinPath(exactArtifacts, "t5.txt") + "\n",
       Row::nothing, notRead("t5_sha256")},
      {"final message as a symbolic link", "exec symlink final-message.txt " + victim + "\n",
       Row::symlinks, finalNotRead},
      {"answers as a FIFO", "exec fifo answers.json\n", Row::posixFiles, answersNotRead},
      {"artifact as a FIFO", "exec mkdir artifacts\nexec fifo artifacts/t5.txt\n", Row::posixFiles,
       notRead("t5_sha256")},
      {"final message as a FIFO", "exec fifo final-message.txt\n", Row::posixFiles, finalNotRead},
      {"answers as a link to an endless device", "exec symlink answers.json " + zero + "\n",
       Row::posixFiles, answersNotRead},
      {"answers as a 16 GiB sparse file", "exec sparse answers.json 16384\n", Row::nothing,
       answersNotRead},
      {"artifact as a 16 GiB sparse file",
       "exec mkdir artifacts\nexec sparse artifacts/t5.txt 16384\n", Row::nothing,
       notRead("t5_sha256")},
      {"final message as a 16 GiB sparse file", "exec sparse final-message.txt 16384\n",
       Row::nothing, finalNotRead},
      {"answers over their limit",
       "exec file answers.json " + std::string(kAnswersFileLimit + 1, ' ') + "{}\n", Row::nothing,
       answersNotRead},
      {"a model line too long to be a name",
       "exec out model: " + std::string(300, 'm') + "\\nmodel: gpt-real\\n\n", Row::nothing,
       [](const json::object& arm, const std::string&) {
         EXPECT_EQ(arm.at("observed_model").as_string(), "gpt-real");
       }},
      // Longer than kDrainAfterExit, during which the agent's output may still be written.
      {"a grandchild in its own session outlives the agent", "exec session 3 " + marker + "\n",
       Row::nothing,
       [](const json::object& arm, const std::string&) {
         EXPECT_EQ(arm.at("status").as_string(), "completed");
       }},
  };

  const bool symlinks = canMakeSymlinks();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needs == Row::symlinks && !symlinks) {
      std::cout << "[ SKIPPED  ] " << row.name << ": this system cannot make symbolic links\n";
      continue;
    }
    if (row.needs == Row::posixFiles && !test_support::haveFifos()) {
      std::cout << "[ SKIPPED  ] " << row.name
                << ": this system has no FIFOs or devices in its file system\n";
      continue;
    }
    AgentPlan plan(std::string(kSignedIn) + row.plan, /*keepLog=*/false);
    std::string id = startRun();
    ASSERT_FALSE(id.empty()) << "the previous run still holds the service";
    json::value end = waitForEnd(id, 60s);
    ASSERT_TRUE(end.is_object());
    EXPECT_EQ(end.at("status").as_string(), "complete");
    const json::object& arm = end.at("receipt").at("arms").at(0).as_object();
    std::string armDir = joinPath(std::string(end.at("output_folder").as_string()), "arm-A");
    row.check(arm, armDir);
    expectOutsideUntouched();
  }
  // The grandchild would have written its marker three seconds after it started.
  std::this_thread::sleep_for(3500ms);
  EXPECT_FALSE(fs::exists(toFsPath(marker))) << "a process of the agent outlived its arm";
}

TEST_F(HostileAgentTest, CancelEndsARunWhoseGrandchildLeftItsSession) {
  const std::string marker = elsewhere.file("survived");
  AgentPlan plan(std::string(kSignedIn) + "exec session 3 " + marker +
                     "\nexec out started\\n\nexec sleep 60000\n",
                 /*keepLog=*/false);
  std::string id = startRun();
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(500ms);  // the agent and its grandchild are running by now
  auto cancelled = Clock::now();
  EXPECT_EQ(call("POST", "/api/run/" + id + "/cancel").status, 202);
  json::value end = waitForEnd(id, 10s);
  EXPECT_LT(Clock::now() - cancelled, 2s) << "the grandchild held the run";
  ASSERT_TRUE(end.is_object());
  EXPECT_EQ(end.at("status").as_string(), "cancelled");

  plan.set(kSignedIn);
  std::string next = startRun();
  EXPECT_FALSE(next.empty()) << "a cancelled run must free the service";
  if (!next.empty()) waitForEnd(next, 60s);
  std::this_thread::sleep_for(3500ms);
  EXPECT_FALSE(fs::exists(toFsPath(marker))) << "the grandchild survived the cancel";
}

TEST_F(HostileAgentTest, FloodOfOutputIsCutAtTheLimit) {
  AgentPlan plan(std::string(kSignedIn) + "exec out model: gpt-flood\\n\nexec megabytes 300\n",
                 /*keepLog=*/false);
  std::string id = startRun();
  ASSERT_FALSE(id.empty());
  json::value end = waitForEnd(id, 300s);
  ASSERT_TRUE(end.is_object());
  const json::object& arm = end.at("receipt").at("arms").at(0).as_object();
  EXPECT_EQ(arm.at("status").as_string(), "runner_error");
  EXPECT_EQ(arm.at("error").as_string(), "agent output exceeded 256 MiB");
  EXPECT_EQ(arm.at("observed_model").as_string(), "gpt-flood");
  std::string log = joinPath(joinPath(std::string(end.at("output_folder").as_string()), "arm-A"),
                             "codex-combined.log");
  EXPECT_EQ(fs::file_size(toFsPath(log)), std::uintmax_t(256) << 20);
  auto bytes = readWholeFile(log);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(arm.at("combined_log_sha256").as_string(), sha256Hex(*bytes));
}

}  // namespace
}  // namespace zevu
