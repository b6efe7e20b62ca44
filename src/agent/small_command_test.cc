/*
 * Tests firstNonEmptyLine on edge inputs, the fixed argument vectors from codex_command.h, and
 * runSmall against the test agent. Each runSmall test first writes the agent's plan file, whose
 * lines give per command (version, login or any) an action and an argument. The argument text is
 * escaped as in plan_text.h, so "\\n" in the C++ source reaches the agent as a line feed.
 * RunSmallTest's SetUp names the plan in the process environment before any test writes it.
 */
#include "agent/small_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/codex_command.h"
#include "agent/test_agent/plan_text.h"
#include "agent/testing/test_agent.h"
#include "base/paths.h"
#include "base/text.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace zevu {
namespace {

using test_support::TempDir;
namespace fs = std::filesystem;

// "warning:" is checked on the lower-cased first eight bytes, so every letter case is skipped.
// "warning without colon" is kept because its eight-byte prefix has a space where the colon would
// be. Trimming comes before the check: leading spaces do not hide a warning, a trailing CR is
// removed, and a line of only Unicode white space counts as empty. The zero-width case keeps its
// leading bytes, which trimSpace does not remove.
TEST(FirstNonEmptyLine, PicksTheFirstInformativeLine) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"codex-cli 0.169.0\n", "codex-cli 0.169.0"},
      {"WARNING: proceeding\n\ncodex-cli 0.169.0\n", "codex-cli 0.169.0"},
      {"  Warning: x\n\t\nv1", "v1"},
      {"warning without colon\nv2", "warning without colon"},
      {"wArNiNg:\nwarning:\nWARNING:again\nlast", "last"},
      {"version 1\r\nversion 2\r\n", "version 1"},
      {"\r\n \xC2\xA0\xE2\x80\x83\xE3\x80\x80\n\xC2\x85 Mixed Case \xE2\x80\xA8\n", "Mixed Case"},
      {"\xE2\x80\x8B"
       "zero width\n",
       "\xE2\x80\x8B"
       "zero width"},
      {"", "unknown"},
      {"\n\n \n", "unknown"},
      {"warning: a\n   WARNING: b\r\n", "unknown"},
      {"no newline at all", "no newline at all"},
  };
  // The input text labels a failure.
  for (const auto& c : cases) EXPECT_EQ(firstNonEmptyLine(c.text), c.want) << c.text;
}

// A version line longer than the limit never grows a receipt: it is cut where a character
// ends and marked.
TEST(FirstNonEmptyLine, CutsALongLineAtACharacterAndMarksIt) {
  // 300 two-byte characters make one 600-byte line after a skipped warning. Its expected length is
  // one byte under limit minus mark, which holds when that difference falls inside a character, so
  // the cut steps back to the character's start.
  std::string lambdas;
  for (int i = 0; i < 300; ++i) lambdas += "\xCE\xBB";  // two bytes each
  const struct {
    std::string text;
    std::size_t kept;  // bytes of the line before the mark
  } cases[] = {
      {std::string(kVersionLineLimit, 'v'), kVersionLineLimit},  // at the limit: whole
      {std::string(kVersionLineLimit + 1, 'v') + "\nnext", kVersionLineLimit - kCutMark.size()},
      {"warning: x\n" + lambdas, kVersionLineLimit - kCutMark.size() - 1},
  };
  for (const auto& c : cases) {
    const std::string line = firstNonEmptyLine(c.text);
    EXPECT_LE(line.size(), kVersionLineLimit);
    EXPECT_TRUE(isValidUtf8(line)) << line;
    // A case expects a cut exactly when kept is under the limit. The line is then kept bytes
    // followed by the mark, and otherwise the whole line with nothing after it.
    const bool cut = c.kept < kVersionLineLimit;
    EXPECT_EQ(line.size(), c.kept + (cut ? kCutMark.size() : 0)) << line;
    EXPECT_EQ(line.substr(c.kept), cut ? std::string(kCutMark) : "") << line;
  }
}

// taskRunArgs puts the folder after -C, the message file after --output-last-message, and the
// prompt last as one argument with its line feeds unchanged.
TEST(CodexCommand, ArgumentVectors) {
  EXPECT_EQ(kCodexVersionArgs, std::vector<std::string>{"--version"});
  EXPECT_EQ(kCodexLoginStatusArgs, (std::vector<std::string>{"login", "status"}));
  std::vector<std::string> want{"exec",
                                "--ephemeral",
                                "--ignore-user-config",
                                "--ignore-rules",
                                "--sandbox",
                                "workspace-write",
                                "--skip-git-repo-check",
                                "--color",
                                "never",
                                "-C",
                                "runs/x/arm-A",
                                "--output-last-message",
                                "runs/x/arm-A/final-message.txt",
                                "Prompt\n\nwith lines"};
  EXPECT_EQ(taskRunArgs("runs/x/arm-A", "runs/x/arm-A/final-message.txt", "Prompt\n\nwith lines"),
            want);
  EXPECT_EQ(want.size(), 14u);
  // The receipt's form of the same flags, and its sandbox, which must be the one passed.
  EXPECT_EQ(taskRunFlagTexts(),
            (std::vector<std::string>{"--ephemeral", "--ignore-user-config", "--ignore-rules",
                                      "--sandbox=workspace-write", "--skip-git-repo-check",
                                      "--color=never"}));
  // Ties kTaskRunSandbox to the value that follows --sandbox, so the receipt's
  // "--sandbox=workspace-write" and the flags passed cannot drift apart.
  EXPECT_EQ(kTaskRunSandbox, want[5]);
  EXPECT_EQ(want[4], "--sandbox");
}

// runSmall takes its environment from the process, so the plan is named there.
class RunSmallTest : public ::testing::Test {
 protected:
  // Each entry is NAME=value and is split at the first '=', so a value may itself hold '='.
  void SetUp() override {
    for (const auto& entry : test_support::testAgentEnvironment(dir_.file("plan.txt"))) {
      std::size_t eq = entry.find('=');
      ASSERT_TRUE(setEnv(entry.substr(0, eq), entry.substr(eq + 1)));
    }
  }
  void TearDown() override { ASSERT_TRUE(unsetEnv("ZEVU_TEST_AGENT_PLAN")); }
  // Overwrites the whole plan, so the text is the agent's entire behaviour for the next run.
  void plan(const std::string& text) { ASSERT_TRUE(writeWholeFile(dir_.file("plan.txt"), text)); }

  TempDir dir_;
};

// The version plan prints a warning to stderr before the version on stdout. The combined output
// keeps that order, and firstNonEmptyLine skips the warning. Login exits 1, which becomes the
// error, while its output is still returned.
TEST_F(RunSmallTest, VersionAndSignInQueries) {
  plan(
      "version err WARNING: old config\\n\n"
      "version out codex-cli 9.9.9\\n\n"
      "login err Not logged in\\n\n"
      "login exit 1\n");
  auto version = runSmall(Context::background(), test_support::testAgentPath(), kCodexVersionArgs);
  EXPECT_FALSE(version.error);
  EXPECT_EQ(version.output, "WARNING: old config\ncodex-cli 9.9.9\n");
  EXPECT_EQ(firstNonEmptyLine(version.output), "codex-cli 9.9.9");

  auto login =
      runSmall(Context::background(), test_support::testAgentPath(), kCodexLoginStatusArgs);
  EXPECT_EQ(login.error, std::string("exit status 1"));
  EXPECT_EQ(login.output, "Not logged in\n");
}

// The three variables are removed right after runSmall and before any assertion, so a failed check
// cannot leave them set for later tests. The counts show: the key name is dropped whatever its
// letter case, a longer name that merely contains it is kept, TERM is replaced by exactly one
// TERM=dumb, and NO_COLOR=1 is added.
TEST_F(RunSmallTest, ChildSeesTheSanitizedEnvironment) {
  plan("any log " + dir_.file("log.txt") + "\n");
  ASSERT_TRUE(setEnv("OpenAI_Api_Key", "sk-test-not-real"));
  ASSERT_TRUE(setEnv("MY_OPENAI_API_KEY", "kept"));
  ASSERT_TRUE(setEnv("TERM", "xterm-256color"));
  auto got = runSmall(Context::background(), test_support::testAgentPath(), kCodexVersionArgs);
  ASSERT_TRUE(unsetEnv("OpenAI_Api_Key"));
  ASSERT_TRUE(unsetEnv("MY_OPENAI_API_KEY"));
  ASSERT_TRUE(unsetEnv("TERM"));
  ASSERT_FALSE(got.error) << *got.error;

  auto records = test_support::readAgentLog(dir_.file("log.txt"));
  ASSERT_EQ(records.size(), 1u);
  const auto& env = records[0].env;
  auto count = [&](const std::string& prefix) {
    return std::count_if(env.begin(), env.end(),
                         [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(count("OpenAI_Api_Key="), 0);
  EXPECT_EQ(count("MY_OPENAI_API_KEY=kept"), 1);
  EXPECT_EQ(count("TERM=dumb"), 1);
  EXPECT_EQ(count("TERM="), 1);
  EXPECT_EQ(count("NO_COLOR=1"), 1);
}

// The file path is escaped because the agent unescapes plan arguments. The thread polls every 10
// ms up to 6000 times, about 60 s, and cancels either way. It is joined before the checks so that
// ctx and dir_ outlive it. Cancelling ends the sleeping child, which shows up as a kill signal on
// POSIX and exit status 1 on Windows, while the line printed before the cancel is kept.
TEST_F(RunSmallTest, TimeLimitEndsTheQueryWithWhatItPrinted) {
  // The limit comes once the agent has printed and said so: under a sanitizer on a busy machine
  // its start alone may take longer than any fixed limit.
  const std::string printed = dir_.file("printed");
  plan("login out checking\\n\nlogin log " + test_agent::escapeText(printed) +
       "\nlogin sleep 60000\n");
  auto ctx = Context::withCancel(Context::background());
  std::thread limit([&] {
    for (int i = 0; i < 6000 && !fs::exists(toFsPath(printed)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ctx->cancel();
  });
  auto got = runSmall(ctx, test_support::testAgentPath(), kCodexLoginStatusArgs);
  limit.join();
  EXPECT_EQ(got.output, "checking\n");
#ifdef _WIN32
  EXPECT_EQ(got.error, std::string("exit status 1"));
#else
  EXPECT_EQ(got.error, std::string("signal: killed"));
#endif
}

// An agent that prints without end is stopped once it passes the limit, and only that much of
// what it printed is kept.
TEST_F(RunSmallTest, OutputPastTheLimitEndsTheQuery) {
  // The reported size is kSmallCommandOutputLimit >> 10, so 65536 bytes give "64 KiB". The version
  // output is a single 65536-byte line with no line feed, which firstNonEmptyLine cuts to the
  // limit minus the mark, plus the mark. For login, the sign-in line counts toward the same limit,
  // so the total is still exactly the limit.
  plan("version fill 5 a\nlogin out Logged in using ChatGPT\\n\nlogin fill 5 b\n");
  auto version = runSmall(Context::background(), test_support::testAgentPath(), kCodexVersionArgs);
  EXPECT_EQ(version.error, std::string("output exceeded 64 KiB"));
  EXPECT_EQ(version.output, std::string(kSmallCommandOutputLimit, 'a'));
  EXPECT_EQ(firstNonEmptyLine(version.output),
            std::string(kVersionLineLimit - kCutMark.size(), 'a') + std::string(kCutMark));

  auto login =
      runSmall(Context::background(), test_support::testAgentPath(), kCodexLoginStatusArgs);
  EXPECT_EQ(login.error, std::string("output exceeded 64 KiB"));
  EXPECT_EQ(login.output.size(), kSmallCommandOutputLimit);
}

// The file is never created, so starting fails before anything runs and the output stays empty.
TEST(RunSmall, MissingProgramIsAnError) {
  TempDir dir;
  auto got = runSmall(Context::background(), dir.file("codex"), kCodexVersionArgs);
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.output.empty());
}

}  // namespace
}  // namespace zevu
