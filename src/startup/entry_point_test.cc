// The zevu-lab executable as a user starts it: exit statuses, fatal lines and the banner.
#include <regex>

#include <gtest/gtest.h>

#include "api/http_server.h"
#include "base/paths.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "startup/testing/server_fixture.h"

namespace zevu {
namespace {

using namespace std::chrono_literals;

std::string servicePath() {
  std::string dir = fromFsPath(toFsPath(executablePath().value_or("")).parent_path());
#ifdef _WIN32
  return joinPath(dir, "zevu-lab.exe");
#else
  return joinPath(dir, "zevu-lab");
#endif
}

// Runs the service with args for at most limit; a service that is still serving is stopped.
ChildOutcome runService(const std::vector<std::string>& args,
                        std::vector<std::string> env = processEnvironment(),
                        std::chrono::milliseconds limit = 5000ms) {
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  auto ctx = Context::withTimeout(Context::background(), limit);
  return runChild({servicePath(), args, env}, ctx);
}

const std::regex kFatalLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");

TEST(EntryPoint, RefusesNonLoopbackListenAddressesFirst) {
  for (const char* listen : {"0.0.0.0:0", ":0", "192.168.1.5:0", "127.0.0.1", "LOCALHOST:0"}) {
    // The resources flag names nothing: the refusal comes before the search.
    auto out = runService({"-listen", listen, "-resources", "/no/such/dir"});
    EXPECT_EQ(out.exitStatus, 1u) << listen;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out.output, m, kFatalLine)) << out.output;
    EXPECT_EQ(m[1], "refusing non-loopback listen address");
  }
}

TEST(EntryPoint, CommandLineErrorsAndHelp) {
  auto bad = runService({"-bogus"});
  EXPECT_EQ(bad.exitStatus, 2u);
  EXPECT_NE(bad.output.find("flag provided but not defined: -bogus\nUsage of "), std::string::npos)
      << bad.output;
  auto help = runService({"-help"});
  EXPECT_EQ(help.exitStatus, 0u);
  EXPECT_EQ(help.output.rfind("Usage of ", 0), 0u);
}

TEST(EntryPoint, FatalStartFailures) {
  testing::TempDir dir;
  // A bundle whose metadata does not match, named by the flag: it qualifies, so loading it fails.
  std::filesystem::copy(toFsPath(testing::bundledResources()), toFsPath(dir.file("res")),
                        std::filesystem::copy_options::recursive);
  ASSERT_TRUE(writeWholeFile(dir.file("res/fixtures/CONDITIONS.json"), "{}"));
  auto out = runService({"-no-open", "-resources", dir.file("res"), "-output", dir.path()});
  EXPECT_EQ(out.exitStatus, 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out.output, m, kFatalLine)) << out.output;
  EXPECT_EQ(m[1], "bundled condition metadata does not match runner constants");

  // A port that is taken ends the start before any banner line.
  auto taken = api::listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  auto busy = runService({"-no-open", "-listen", (*taken)->boundAddress(), "-output", dir.path()});
  EXPECT_EQ(busy.exitStatus, 1u);
  EXPECT_EQ(busy.output.find("ZEVU Lab"), std::string::npos) << busy.output;
  EXPECT_TRUE(std::regex_match(busy.output, kFatalLine)) << busy.output;
}

TEST(EntryPoint, BannerWithoutTheCapability) {
  testing::TempDir dir;
  struct Case {
    const char* listen;
    const char* host;
  } cases[] = {
      {"127.0.0.1:0", "127.0.0.1"}, {"[::1]:0", "\\[::1\\]"}, {"localhost:0", "127.0.0.1"}};
  for (const auto& c : cases) {
    auto out = runService({"-no-open", "-listen", c.listen, "-output", dir.path()});
    EXPECT_TRUE(std::regex_match(out.output,
                                 std::regex(std::string("ZEVU Lab 0\\.1\\.0-alpha\n"
                                                        "Local-only address: http://") +
                                            c.host +
                                            ":[1-9][0-9]*\n"
                                            "Results stay on this computer\\. Press Control-C to "
                                            "stop\\.\n")))
        << c.listen << ": " << out.output;
  }
}

#ifndef _WIN32
TEST(EntryPoint, CapabilityURLIsPrintedWhenNoBrowserCanStart) {
  testing::TempDir dir;
  std::vector<std::string> env;
  for (const auto& e : processEnvironment()) {
    if (e.rfind("PATH=", 0) != 0) env.push_back(e);
  }
  env.push_back("PATH=" + dir.path());  // no opener to be found
  auto out = runService({"-output", dir.path()}, env);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      out.output, m,
      std::regex(
          R"(Local-only address: (http://127\.0\.0\.1:\d+)\n[^]*Open this address in a browser: (http://[^#]+)/#token=([0-9a-f]{64})\n)")))
      << out.output;
  EXPECT_EQ(m[1], m[2]);
}
#endif

}  // namespace
}  // namespace zevu
