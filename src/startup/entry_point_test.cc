// The zevu-lab executable as a user starts it: exit statuses, fatal lines and the banner.
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "agent/testing/test_agent.h"
#include "api/http_server.h"
#include "api/testing/test_server.h"
#include "base/paths.h"
#include "base/text.h"
#include "platform/digest.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "startup/testing/server_fixture.h"

namespace zevu {
namespace {

using namespace std::chrono_literals;

// Runs the service with args for at most limit; a service that is still serving is stopped.
ChildOutcome runService(const std::vector<std::string>& args,
                        std::vector<std::string> env = processEnvironment(),
                        std::chrono::milliseconds limit = 5000ms) {
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  auto ctx = Context::withTimeout(Context::background(), limit);
  return runChild({test_support::servicePath(), args, env}, ctx);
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
  test_support::TempDir dir;
  // A bundle whose metadata does not match, named by the flag: it qualifies, so loading it fails.
  std::filesystem::copy(toFsPath(test_support::bundledResources()), toFsPath(dir.file("res")),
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
  test_support::TempDir dir;
  struct Case {
    const char* listen;
    const char* host;
  } cases[] = {{"127.0.0.1:0", "127.0.0.1"},
               {"[::1]:0", "\\[::1\\]"},
               {"localhost:0", "127.0.0.1"},
               {"[::ffff:127.0.0.1]:0", "\\[::ffff:127\\.0\\.0\\.1\\]"}};
  // Each service serves until the limit ends it, so they run side by side.
  std::vector<std::future<ChildOutcome>> outcomes;
  for (const auto& c : cases) {
    outcomes.push_back(std::async(std::launch::async, [&dir, listen = c.listen] {
      return runService({"-no-open", "-listen", listen, "-output", dir.path()});
    }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto out = outcomes[i].get();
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
  test_support::TempDir dir;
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

// A whole run through the executable as a user starts it, where the user's folders are named
// with spaces and letters that no ANSI code page holds. The test learns the capability URL from
// the browser opener: a copy of the test agent, alone on the search path, that logs what it is
// given.
class UnicodeFolders : public ::testing::Test {
 protected:
  struct Case {
    const char* what;
    const char* home;       // the user's home folder, below the temporary folder
    const char* output;     // -output below the temporary folder, or nullptr for the default
    const char* resources;  // -resources below the temporary folder, or nullptr for the bundle
    const char* agent;      // -codex below the temporary folder, or nullptr for the test agent
  };

  // Copies the file at from to to, creating to's folder.
  static void copyFile(const std::string& from, const std::string& to) {
    ASSERT_TRUE(createDirectories(fromFsPath(toFsPath(to).parent_path())));
    std::error_code ec;
    std::filesystem::copy_file(toFsPath(from), toFsPath(to), ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  // The environment of this process without the variables the case sets itself.
  static std::vector<std::string> baseEnvironment() {
    std::vector<std::string> env;
    for (const auto& e : processEnvironment()) {
      std::string name = asciiLower(e.substr(0, e.find('=')));
      if (name == "home" || name == "userprofile" || name == "path" ||
          name.starts_with("zevu_lab_") || name == "zevu_test_agent_plan") {
        continue;
      }
      env.push_back(e);
    }
    return env;
  }

  // Waits for the opener to be handed the capability URL and returns it.
  static std::string capabilityURL(const std::string& logPath) {
    for (int i = 0; i < 600; ++i) {
      for (const auto& record : test_support::readAgentLog(logPath)) {
        for (const auto& arg : record.args) {
          if (arg.find("/#token=") != std::string::npos) return arg;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

  void runCase(const Case& c) {
    SCOPED_TRACE(c.what);
    test_support::TempDir tmp;
    const std::string home = joinPath(tmp.path(), c.home);
    ASSERT_TRUE(createDirectories(home));
    const std::string outputBase = c.output
                                       ? joinPath(tmp.path(), c.output)
                                       : joinPath(home, joinPath("Documents", "ZEVU Lab Runs"));
#ifdef _WIN32
    const std::string exe = ".exe";
    const std::string opener = joinPath(tmp.file("bin"), "rundll32.exe");
    const std::string homeVariable = "USERPROFILE=";
#else
    const std::string exe;
    const std::string opener = joinPath(tmp.file("bin"), "xdg-open");
    const std::string homeVariable = "HOME=";
#endif
    ASSERT_NO_FATAL_FAILURE(copyFile(test_support::testAgentPath(), opener));

    std::vector<std::string> args{"-listen", "127.0.0.1:0"};
    if (c.output) args.insert(args.end(), {"-output", outputBase});
    // A skill file of its own shows in the receipt's fingerprint that this copy was the one read.
    std::string skillSHA256 = sha256Hex(readWholeFile(joinPath(test_support::bundledResources(),
                                                               "upstream/apply-zevu-deep/SKILL.md"))
                                            .value_or(""));
    if (c.resources) {
      std::string resources = joinPath(tmp.path(), c.resources);
      std::error_code ec;
      std::filesystem::create_directories(toFsPath(resources), ec);
      std::filesystem::copy(toFsPath(test_support::bundledResources()), toFsPath(resources),
                            std::filesystem::copy_options::recursive, ec);
      ASSERT_FALSE(ec) << ec.message();
      std::string skill = "# a changed skill\n";
      ASSERT_TRUE(writeWholeFile(joinPath(resources, "upstream/apply-zevu-deep/SKILL.md"), skill));
      skillSHA256 = sha256Hex(skill);
      args.insert(args.end(), {"-resources", resources});
    }
    std::string agent = test_support::testAgentPath();
    if (c.agent) {
      std::string copy = joinPath(tmp.path(), c.agent) + exe;
      ASSERT_NO_FATAL_FAILURE(copyFile(agent, copy));
      agent = copy;
    }
    args.insert(args.end(), {"-codex", agent});

    const std::string logPath = tmp.file("agent.log");
    const std::string planPath = tmp.file("plan.txt");
    ASSERT_TRUE(writeWholeFile(planPath, "any log " + logPath +
                                             "\n"
                                             "version out codex-cli 4.5.6\\n\n"
                                             "login out Logged in using ChatGPT\\n\n"
                                             "exec out tokens used 7\\n\n"));
    std::vector<std::string> env = baseEnvironment();
    env.insert(env.end(), {homeVariable + home, "PATH=" + tmp.file("bin"),
                           "ZEVU_TEST_AGENT_PLAN=" + planPath, "ASAN_OPTIONS=detect_leaks=0"});

    auto ctx = Context::withTimeout(Context::background(), 120s);
    ChildOutcome service;
    std::thread serving([&] { service = runChild({test_support::servicePath(), args, env}, ctx); });
    struct Stop {
      ContextPtr ctx;
      std::thread& serving;
      ~Stop() {
        ctx->cancel();
        serving.join();
      }
    } stop{ctx, serving};

    std::smatch url;
    std::string text = capabilityURL(logPath);
    ASSERT_TRUE(std::regex_match(text, url, std::regex("http://([^/]+)/#token=([0-9a-f]{64})")))
        << "the opener was not given the capability URL: " << text;
    const std::string address = url[1];
    const std::vector<api::Header> token{{"X-ZEVU-Lab-Token", url[2]}};

    auto started = api::test_support::sendRequest(address, "POST", "/api/run", token,
                                                  R"({"arms":["a","b"],"acknowledge_usage":true})");
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_EQ(started->status, 202) << started->body;
    std::string id(boost::json::parse(started->body).at("run_id").as_string());
    boost::json::value end;
    for (int i = 0; i < 1200; ++i) {
      auto r = api::test_support::sendRequest(address, "GET", "/api/run/" + id, token);
      ASSERT_TRUE(r) << r.error().message;
      end = boost::json::parse(r->body);
      std::string status(end.at("status").as_string());
      if (status != "queued" && status != "running") break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(end.at("status").as_string(), "complete") << boost::json::serialize(end);

    // The one run folder in the output base holds the receipt of this run.
    std::vector<std::string> folders;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(toFsPath(outputBase), ec), last; !ec && it != last;
         it.increment(ec)) {
      folders.push_back(fromFsPath(it->path()));
    }
    ASSERT_EQ(folders.size(), 1u) << "in " << outputBase << ": " << ec.message();
    auto receiptText = readWholeFile(joinPath(folders[0], "RECEIPT.json"));
    ASSERT_TRUE(receiptText) << receiptText.error().message;
    auto receipt = boost::json::parse(*receiptText);
    EXPECT_EQ(receipt.at("run_id").as_string(), id);
    EXPECT_EQ(receipt.at("codex").at("version").as_string(), "codex-cli 4.5.6");
    EXPECT_EQ(receipt.at("protocol").at("zevu_skill_sha256").as_string(), skillSHA256);
    ASSERT_EQ(receipt.at("arms").as_array().size(), 2u);
    for (const auto& arm : receipt.at("arms").as_array()) {
      EXPECT_EQ(arm.at("reported_tokens").to_number<int>(), 7)
          << "the agent at " << agent << " ran";
      EXPECT_TRUE(std::filesystem::is_directory(
          toFsPath(joinPath(folders[0], "arm-" + std::string(arm.at("arm").as_string())))));
    }
  }
};

TEST_F(UnicodeFolders, CompleteRuns) {
  const Case cases[] = {
      {"default output below the home folder", "Users/José Ünal λ東", nullptr, nullptr, nullptr},
      {"output folder", "home", "Läufe José Ünal λ東/ZEVU Lab Runs", nullptr, nullptr},
      {"resources folder and agent", "home", "runs", "Ressourcen José Ünal λ東",
       "Agent Ünal λ/codex"},
#ifndef _WIN32
      // On POSIX a name is bytes: ones that are not UTF-8 (Latin-1 here) name folders as well.
      {"bytes that are not UTF-8", "Users/Jos\xe9 \xff", "L\xe4ufe \xff\xfe/runs",
       "Ressourcen \xdc\xff", "Agent \xdcnal/codex"},
#endif
  };
  for (const auto& c : cases) runCase(c);
}

}  // namespace
}  // namespace zevu
