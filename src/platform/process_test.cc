#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "agent/testing/test_agent.h"
#include "base/paths.h"
#include "base/text.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/testing/process_testing.h"

namespace zevu {
namespace {

using test_support::TempDir;
using test_support::testAgentEnvironment;
using test_support::testAgentPath;

#ifdef _WIN32
constexpr bool kOnWindows = true;
#else
constexpr bool kOnWindows = false;
#endif

// Generous bound that only tells a hang from a slow machine.
constexpr auto kHang = std::chrono::seconds(10);

TEST(NormalizeEnvironment, LastOccurrenceWinsAndOrderStays) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    EnvironmentRules rules;
    std::vector<std::string> want;
  } cases[] = {
      {"exact names", {"A=1", "B=2", "A=3", "a=4"}, {}, {"B=2", "A=3", "a=4"}},
      {"folded names", {"A=1", "B=2", "A=3", "a=4"}, {true, {}}, {"B=2", "a=4"}},
      {"term and TERM exact", {"term=xterm", "TERM=dumb"}, {}, {"term=xterm", "TERM=dumb"}},
      {"term and TERM folded",
       {"term=xterm", "No_Color=0", "TERM=dumb", "NO_COLOR=1"},
       {true, {}},
       {"TERM=dumb", "NO_COLOR=1"}},
      {"entry without equals", {"X", "X=1", "Y", "Z=", "Y"}, {}, {"X=1", "Z=", "Y"}},
      {"value with equals", {"A=b=c", "B==", "A=d=e"}, {}, {"B==", "A=d=e"}},
      {"systemroot appended", {"A=1"}, {true, "C:\\windows"}, {"A=1", "SYSTEMROOT=C:\\windows"}},
      {"systemroot kept",
       {"SystemRoot=D:\\w", "A=1"},
       {true, "C:\\windows"},
       {"SystemRoot=D:\\w", "A=1"}},
      {"per-drive entries stay apart",
       {"=C:=C:\\a", "=D:=D:\\b", "=C:=C:\\c"},
       {true, {}},
       {"=D:=D:\\b", "=C:=C:\\c"}},
      {"empty", {}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(applyEnvironmentRules(c.in, c.rules), c.want) << c.name;
  }
}

TEST(NormalizeEnvironment, PlatformRules) {
  std::vector<std::string> env{"Path=1", "PATH=2"};
  auto got = launchEnvironment(env);
  if (kOnWindows) {
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "PATH=2");
    EXPECT_EQ(got[1].rfind("SYSTEMROOT=", 0), 0u);
  } else {
    EXPECT_EQ(got, env);
  }
}

TEST(ExitStatusError, DecimalBelow65536AndHexAbove) {
  struct Case {
    std::uint32_t status;
    const char* want;
  } cases[] = {
      {1, "exit status 1"},
      {255, "exit status 255"},
      {65535, "exit status 65535"},
      {65536, "exit status 0x10000"},
      {0xC0000005u, "exit status 0xc0000005"},
      {0xFFFFFFFFu, "exit status 0xffffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(exitStatusError(c.status), c.want);
}

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::vector<std::string> argv;
    const char* want;
  } cases[] = {
      {{"C:\\a b\\codex.exe", "x"}, "\"C:\\a b\\codex.exe\" x"},
      {{"p", ""}, "p \"\""},
      {{"p", "a b"}, "p \"a b\""},
      {{"p", "a\"b"}, "p \"a\\\"b\""},
      {{"p", "dir\\"}, "p dir\\"},
      {{"p", "dir with space\\"}, "p \"dir with space\\\\\""},
      {{"p", "a\\\\\"b"}, "p \"a\\\\\\\\\\\"b\""},
      {{"p", "\\\\server\\share"}, "p \\\\server\\share"},
      {{"p", "tab\there"}, "p \"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsCommandLine(c.argv), c.want) << c.want;
}

// A child run of the test agent with a plan written into a private directory.
class RunChildTest : public ::testing::Test {
 protected:
  ChildOutcome run(const std::string& plan, std::vector<std::string> args = {"exec"},
                   const ContextPtr& ctx = Context::background(),
                   std::vector<std::string> extraEnv = {}) {
    EXPECT_TRUE(writeWholeFile(dir_.file("plan.txt"), plan));
    std::vector<std::string> env = testAgentEnvironment(dir_.file("plan.txt"));
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return runChild(ChildSpec{testAgentPath(), std::move(args), std::move(env), outputLimit_}, ctx);
  }
  std::string log() const { return dir_.file("log.txt"); }

  TempDir dir_;
  std::size_t outputLimit_ = 0;
};

TEST_F(RunChildTest, ArgumentsArriveExactly) {
  std::vector<std::string> args{
      "exec",
      "plain",
      "with space",
      "quote\"inside",
      "",
      "trailing\\",
      "space and trailing\\",
      "\\\\server\\share\\",
      "a\\\\\"b",
      "\"",
      "tab\there",
      "line\nfeed",
      "\xC3\xBCn\xC3\xAF\x63\xC3\xB8\x64\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80",
      "-C",
      "%PATH% $HOME & | < >"};
  ChildOutcome got = run("any log " + log() + "\n", args);
  ASSERT_FALSE(got.error) << *got.error << got.output;
  auto records = test_support::readAgentLog(log());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].args, args);
}

TEST_F(RunChildTest, EnvironmentIsNormalizedForTheChild) {
  ChildOutcome got = run("any log " + log() + "\n", {"exec"}, Context::background(),
                         {"ZEVU_A=1", "ZEVU_B=2", "ZEVU_A=3", "zevu_b=4"});
  ASSERT_FALSE(got.error) << *got.error << got.output;
  auto records = test_support::readAgentLog(log());
  ASSERT_EQ(records.size(), 1u);
  const auto& env = records[0].env;
  auto has = [&](const std::string& e) {
    return std::find(env.begin(), env.end(), e) != env.end();
  };
  EXPECT_TRUE(has("ZEVU_A=3"));
  EXPECT_FALSE(has("ZEVU_A=1"));
  EXPECT_TRUE(has("zevu_b=4"));
  EXPECT_EQ(has("ZEVU_B=2"), !kOnWindows);  // names differing in case are one name on Windows only
  if (kOnWindows) {
    // The system may spell the name its own way when it builds the child's block.
    EXPECT_TRUE(std::any_of(env.begin(), env.end(), [](const std::string& e) {
      return toUpper(e.substr(0, e.find('='))) == "SYSTEMROOT";
    }));
  }
  // Nothing of the test's own environment leaks in.
  EXPECT_FALSE(std::any_of(env.begin(), env.end(),
                           [](const std::string& e) { return e.rfind("PATH=", 0) == 0; }));
}

TEST_F(RunChildTest, BothStreamsShareOnePipeInWriteOrder) {
  ChildOutcome got =
      run("any out 1 out\\n\n"
          "any err 2 err\\n\n"
          "any out 3 out\\n\n"
          "any err 4 err\\n\n"
          "any out no newline, \\x00 byte");
  ASSERT_FALSE(got.error) << *got.error;
  EXPECT_TRUE(got.started);
  EXPECT_EQ(got.exitStatus, 0u);
  EXPECT_EQ(got.output, std::string("1 out\n2 err\n3 out\n4 err\nno newline, \0 byte", 42));
}

TEST_F(RunChildTest, StandardInputIsTheNullDevice) {
  ChildOutcome got = run("any stdin " + log() + "\nany out done");
  ASSERT_FALSE(got.error) << *got.error;
  EXPECT_EQ(got.output, "done");
  EXPECT_EQ(readWholeFile(log()).value_or(""), "stdin 0\n");
}

TEST_F(RunChildTest, ExitStatusAndItsText) {
  struct Case {
    const char* status;
    std::uint32_t want;
    const char* error;
    bool windowsOnly;
  } cases[] = {
      {"0", 0, nullptr, false},
      {"1", 1, "exit status 1", false},
      {"255", 255, "exit status 255", false},
      {"65535", 65535, "exit status 65535", true},
      {"65536", 65536, "exit status 0x10000", true},
      {"0xC0000005", 0xC0000005u, "exit status 0xc0000005", true},
  };
  for (const auto& c : cases) {
    if (c.windowsOnly && !kOnWindows) continue;  // POSIX keeps only the low 8 bits of a status
    ChildOutcome got = run(std::string("any out partial\nany exit ") + c.status);
    EXPECT_TRUE(got.started);
    EXPECT_EQ(got.exitStatus, c.want) << c.status;
    EXPECT_EQ(got.output, "partial") << c.status;
    if (c.error) {
      EXPECT_EQ(got.error, std::string(c.error));
    } else {
      EXPECT_FALSE(got.error) << *got.error;
    }
  }
}

TEST_F(RunChildTest, SignalEndedChildHasNoExitStatus) {
  if (kOnWindows) GTEST_SKIP() << "Windows has no signals that end a process";
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {
      {"TERM", "signal: terminated"},
      {"ABRT", "signal: aborted"},
      {"SEGV", "signal: segmentation fault"},
      {"KILL", "signal: killed"},
  };
  for (const auto& c : cases) {
    ChildOutcome got = run(std::string("any out before\nany raise ") + c.name);
    EXPECT_TRUE(got.started);
    EXPECT_FALSE(got.exitStatus) << c.name;
    EXPECT_EQ(got.error, std::string(c.error));
    EXPECT_EQ(got.output, "before") << c.name;
  }
}

TEST_F(RunChildTest, DoneContextStartsNothing) {
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  ChildOutcome got = run("any log " + log() + "\n", {"exec"}, ctx);
  EXPECT_FALSE(got.started);
  EXPECT_EQ(got.error, std::string("context canceled"));
  EXPECT_TRUE(got.output.empty());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(log())));
}

// The child starts a grandchild that holds the pipe and would write a marker file later; ending
// the run must end both, so the call returns at once and the marker never appears. The end
// comes only once the child has said it is ready (a cancel) or well after a slow start would
// have let it (a deadline), since a process can take seconds to start under Wine on a busy
// machine, and a run ended before it starts anything shows nothing.
TEST_F(RunChildTest, CancellationAndDeadlineEndTheWholeGroup) {
  using namespace std::chrono_literals;
  constexpr auto kDeadline = 3s;
  constexpr auto kHold = 4s;  // how long after it starts the grandchild writes its marker
  for (bool byDeadline : {true, false}) {
    const std::string marker = dir_.file(byDeadline ? "survived-deadline" : "survived-cancel");
    const std::string ready = dir_.file(byDeadline ? "ready-deadline" : "ready-cancel");
    ContextPtr ctx = byDeadline ? Context::withTimeout(Context::background(), kDeadline)
                                : Context::withCancel(Context::background());
    // Notes when the child has started the grandchild, and cancels then when that is the case.
    std::optional<std::chrono::steady_clock::time_point> readyAt;
    std::thread watcher([&, byDeadline] {
      const auto giveUp = std::chrono::steady_clock::now() + kHang;
      while (!std::filesystem::exists(toFsPath(ready)) &&
             std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(10ms);
      }
      if (std::filesystem::exists(toFsPath(ready))) readyAt = std::chrono::steady_clock::now();
      if (!byDeadline) ctx->cancel();
    });
    auto start = std::chrono::steady_clock::now();
    ChildOutcome got = run("any out ready\\n\nany grandchild " +
                               std::to_string(std::chrono::seconds(kHold).count()) + " " + marker +
                               "\nany log " + ready + "\nany sleep 60000\n",
                           {"exec"}, ctx);
    auto took = std::chrono::steady_clock::now() - start;
    watcher.join();
    ASSERT_TRUE(readyAt) << "the child never started its grandchild; byDeadline " << byDeadline;
    EXPECT_LT(took, kHang);
    EXPECT_TRUE(got.started);
    EXPECT_EQ(got.output, "ready\n");
    EXPECT_EQ(got.error, std::string(kOnWindows ? "exit status 1" : "signal: killed"));
    // Past the time the grandchild would have written its marker.
    std::this_thread::sleep_until(*readyAt + kHold + 1s);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(marker))) << byDeadline;
  }
}

#ifndef _WIN32
// A cancel runs the context's callbacks on the thread that calls it, the HTTP server's I/O
// thread among them, so it must not wait while an exited child's group is still ending: here
// the seam holds the group "ending" until the cancel has returned, and a cancel that waited
// would still be waiting long after the bound. The child, reaped afterwards, keeps its status.
TEST_F(RunChildTest, CancelDoesNotWaitForTheGroupToEnd) {
  test_support::GroupEndHold hold("exec");
  auto ctx = Context::withCancel(Context::background());
  ChildOutcome got;
  std::thread runner([&] { got = run("any out done\\n\n", {"exec"}, ctx); });
  EXPECT_TRUE(hold.waitReached(kHang));
  auto cancelled = std::async(std::launch::async, [&] { ctx->cancel(); });
  EXPECT_EQ(cancelled.wait_for(kHang), std::future_status::ready)
      << "the cancel waited for the group to end";
  hold.release();
  runner.join();
  EXPECT_EQ(got.output, "done\n");
  EXPECT_EQ(got.exitStatus, 0u);
  EXPECT_FALSE(got.error);
}
#endif

TEST_F(RunChildTest, DescendantHoldingThePipeDoesNotHoldTheCall) {
  auto start = std::chrono::steady_clock::now();
  ChildOutcome got = run("any out parent\\n\nany grandchild 30 -\nany exit 3\n");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, kHang);
  EXPECT_EQ(got.output, "parent\n");
  EXPECT_EQ(got.exitStatus, 3u);
  EXPECT_EQ(got.error, std::string("exit status 3"));
}

TEST_F(RunChildTest, MegabytesOfOutputAreKeptWhole) {
  ChildOutcome got = run("any out head\\n\nany megabytes 48\nany err tail\n");
  ASSERT_FALSE(got.error) << *got.error;
  ASSERT_EQ(got.output.size(), 5 + 48u * 1024 * 1024 + 4);
  EXPECT_EQ(got.output.compare(0, 5, "head\n"), 0);
  EXPECT_EQ(got.output.compare(got.output.size() - 4, 4, "tail"), 0);
  EXPECT_EQ(got.output.find_first_not_of("x\n", 5), got.output.size() - 4);
}

TEST_F(RunChildTest, OutputPastTheLimitEndsTheChild) {
  outputLimit_ = 1 << 20;
  struct Case {
    const char* plan;
    bool exceeded;
  } cases[] = {
      {"any megabytes 1\n", false},  // exactly the limit is not past it
      {"any megabytes 3\nany exit 0\n", true},
      {"any megabytes 1\nany out !\nany sleep 60000\n", true},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    ChildOutcome got = run(c.plan);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kHang) << c.plan;
    EXPECT_EQ(got.output.size(), outputLimit_) << c.plan;
    EXPECT_EQ(got.outputLimitExceeded, c.exceeded) << c.plan;
    EXPECT_EQ(!got.error, !c.exceeded) << c.plan << ": the child was ended";
  }
}

TEST_F(RunChildTest, NothingTheChildStartedOutlivesIt) {
  ASSERT_TRUE(adoptOrphans());
  std::string inGroup = dir_.file("in-group"), ownSession = dir_.file("own-session");
  // Both outlast kDrainAfterExit after the child's exit, then would leave a marker. A loaded
  // machine may take its time between starting them and the child's exit, so they hold well
  // past the drain.
  ChildOutcome got = run("any grandchild 5 " + inGroup + "\nany session 5 " + ownSession +
                         "\nany out parent\\n\n");
  endAdoptedProcesses();
  EXPECT_EQ(got.output, "parent\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_FALSE(std::filesystem::exists(toFsPath(inGroup))) << "left in the child's group";
  EXPECT_FALSE(std::filesystem::exists(toFsPath(ownSession))) << "left in a session of its own";
}

TEST_F(RunChildTest, WhatADetachedProgramStartsIsNotEnded) {
  // A browser opener exits at once and leaves the browser running; ending the leftovers of an
  // arm must not end the browser.
  ASSERT_TRUE(adoptOrphans());
  std::string marker = dir_.file("browser");
  ASSERT_TRUE(writeWholeFile(dir_.file("plan.txt"), "any grandchild 1 " + marker + "\n"));
  ASSERT_TRUE(setEnv("ZEVU_TEST_AGENT_PLAN", dir_.file("plan.txt")));
  Status started = startDetached(testAgentPath(), {"exec"}, DetachedStdio::nullDevice);
  ASSERT_TRUE(unsetEnv("ZEVU_TEST_AGENT_PLAN"));
  ASSERT_TRUE(started) << started.error().message;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  endAdoptedProcesses();
  for (int i = 0; i < 100 && !std::filesystem::exists(toFsPath(marker)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(std::filesystem::exists(toFsPath(marker)));
}

TEST(RunChild, LaunchFailuresAreErrorsNamingOnlyTheProgram) {
  TempDir dir;
  std::string notExecutable = dir.file(kOnWindows ? "notes.exe" : "notes.sh");
  ASSERT_TRUE(writeWholeFile(notExecutable, "just text\n"));
  std::string missingBare = "zevu-no-such-program-4f1c";
  const std::string programs[] = {
      dir.file("missing-agent"),
      dir.path(),
      notExecutable,
      missingBare,
  };
  for (const auto& program : programs) {
    ChildOutcome got = runChild(ChildSpec{program, {"--version"}, {}}, Context::background());
    EXPECT_FALSE(got.started) << program;
    ASSERT_TRUE(got.error) << program;
    EXPECT_EQ(got.error->rfind("start " + program + ": ", 0), 0u) << *got.error;
    EXPECT_FALSE(got.exitStatus) << program;
  }
}

}  // namespace
}  // namespace zevu
