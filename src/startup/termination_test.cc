// The service stopped by a signal while an arm runs: it ends as the signal ends it, and no
// process of the agent goes on after it.
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/testing/test_agent.h"
#include "api/testing/test_server.h"
#include "base/paths.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/testing/os_test_support.h"
#include "startup/testing/server_fixture.h"

namespace zevu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The real service is started with a scripted agent and runs one arm; once the agent has written
// its start file, the service gets a terminate signal, and the test then checks that nothing the
// agent started acts later.
TEST(Termination, StopSignalEndsTheServiceAndEveryAgentProcess) {
#ifdef _WIN32
  GTEST_SKIP() << "every agent is in a Job Object that Windows closes with the service";
#endif
  test_support::TempDir dir;
  const std::string out = dir.file("runs"), marker = dir.file("survived");
  // The agent, its group and a grandchild in a session of its own would each leave a trace.
  ASSERT_TRUE(
      writeWholeFile(dir.file("plan.txt"),
                     "login out Logged in using ChatGPT\\n\n"
                     "exec session 3 " +
                         marker +
                         "\n"
                         "exec grandchild 3 " +
                         marker +
                         "-group\n"
                         "exec file started.txt yes\n"
                         "exec sleep 2500\nexec file late.txt agent outlived the service\n"));
  // The service runs as a separate process so that its own end by signal can be observed.
  auto service = test_support::startServiceProcess(dir, out);
  ASSERT_TRUE(service) << service.error().message;
  const int pid = service->pid;
  ASSERT_FALSE(service->host.empty()) << service->console;
  const std::string host = service->host, token = service->token;

  auto started =
      api::test_support::sendRequest(host, "POST", "/api/run", {{"X-ZEVU-Lab-Token", token}},
                                     R"({"arms":["A"],"acknowledge_usage":true})");
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_EQ(started->status, 202) << started->body;
  // The agent has started both grandchildren once it leaves this file.
  for (int i = 0; i < 400 && test_support::countNamed(out, "started.txt") == 0; ++i) {
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(test_support::countNamed(out, "started.txt"), 1) << "the agent did not start";

  ASSERT_TRUE(test_support::sendTerminate(pid));
  // The process must end by signal 15 itself, not by a handled exit with a status.
  EXPECT_EQ(test_support::waitForEnd(pid), "signal 15") << "it ends as the signal ends it";
  // Waiting 3.5 s gives a surviving agent time to finish its sleep and write late.txt.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(test_support::countNamed(out, "late.txt"), 0) << "the agent outlived the service";
  EXPECT_FALSE(fs::exists(toFsPath(marker))) << "a grandchild in its own session outlived it";
  EXPECT_FALSE(fs::exists(toFsPath(marker + "-group"))) << "a grandchild outlived it";
  EXPECT_EQ(test_support::countNamed(out, "RECEIPT.json"), 0) << "a stopped run writes no receipt";
}

// The opener on PATH is a script that exits with 3, so the service must print the address itself.
TEST(Termination, BrowserOpenerThatFailsLeavesTheAddressOnTheConsole) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows opener's exit status says nothing";
#endif
  test_support::TempDir dir;
  // An opener as on a machine without a desktop: it exits at once, unsuccessfully.
  ASSERT_TRUE(writeWholeFile(dir.file("xdg-open"), "#!/bin/sh\nexit 3\n"));
  // owner_all makes the script executable for its owner, which the PATH lookup needs.
  fs::permissions(toFsPath(dir.file("xdg-open")), fs::perms::owner_all);
  // PATH puts the failing opener first and keeps the system directories; HOME points into the
  // temporary folder.
  auto pid = test_support::startWithOutput(test_support::servicePath(),
                                           {"-listen", "127.0.0.1:0", "-output", dir.file("runs")},
                                           {"PATH=" + dir.path() + ":/usr/bin:/bin",
                                            "HOME=" + dir.path(), "ASAN_OPTIONS=detect_leaks=0"},
                                           dir.file("console.txt"));
  ASSERT_TRUE(pid) << pid.error().message;
  std::string console;
  // Polls up to 200 times at 50 ms, about ten seconds, until the console shows the address line.
  for (int i = 0; i < 200 && console.find("Open this address") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    console = readWholeFile(dir.file("console.txt")).value_or("");
  }
  ASSERT_TRUE(test_support::sendTerminate(*pid));
  // The service is stopped before matching; the console text read while polling is what gets
  // checked.
  test_support::waitForEnd(*pid);
  // The line must follow a newline and carry a loopback port and a 64-digit token in the fragment.
  EXPECT_TRUE(std::regex_search(
      console,
      std::regex(
          R"(\nOpen this address in a browser: http://127\.0\.0\.1:\d+/#token=[0-9a-f]{64}\n)")))
      << console;
}

}  // namespace
}  // namespace zevu
