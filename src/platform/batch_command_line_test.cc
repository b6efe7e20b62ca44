/*
 * Checks how windowsBatchCommandLine builds a cmd.exe command line for a batch script and its
 * arguments: which arguments get quotes, how quotes, backslashes and percent signs are written,
 * and which arguments or script paths are refused with which message. cmdCanCarry is checked
 * against the same refused arguments.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"

namespace zevu {
namespace {

// Every expected line starts with this: cmd.exe with its switches, /c, one quote that wraps all
// the rest, and the script path in quotes of its own.
const std::string kPrefix = "cmd.exe /d /e:ON /v:OFF /c \"\"C:\\npm dir\\agent.cmd\"";

TEST(WindowsBatchCommandLine, QuotesWhatCmdWouldReadAndKeepsPercentLiteral) {
  struct Case {
    std::string arg;
    std::string written;
  } cases[] = {
      {"--version", "--version"},
      {"C:\\arm-A\\final-message.txt", "C:\\arm-A\\final-message.txt"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"a & b | c < d > e ( f ) ^ g", "\"a & b | c < d > e ( f ) ^ g\""},
      {"!bang!", "\"!bang!\""},
      {"semi;colon,comma=eq", "\"semi;colon,comma=eq\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      // A quote is doubled, so that cmd.exe's quoting closes and reopens at once.
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      // Backslashes before a quote, or before the closing quote, are doubled; others are not.
      {"a\\\"b", "\"a\\\\\"\"b\""},
      {"dir\\", "\"dir\\\\\""},
      {"dir\\\\", "\"dir\\\\\\\\\""},
      {"in\\side x", "\"in\\side x\""},
      {"100%", "\"100%%cd:~,%\""},
      {"%PATH%", "\"%%cd:~,%PATH%%cd:~,%\""},
  };
  // Each case passes one argument, so the expected line is kPrefix, a space, the written form of
  // that argument, and one more quote that closes the quote opened after /c.
  for (const auto& c : cases) {
    auto line = windowsBatchCommandLine("C:\\npm dir\\agent.cmd", {c.arg});
    ASSERT_TRUE(line) << c.arg;
    EXPECT_EQ(*line, kPrefix + " " + c.written + "\"") << c.arg;
  }
}

TEST(WindowsBatchCommandLine, JoinsArgumentsAndEscapesThePercentInTheScriptPath) {
  auto line = windowsBatchCommandLine("C:\\100%\\agent.bat", {"login", "status"});
  ASSERT_TRUE(line);
  // Plain words are joined with single spaces and left unquoted. The percent in the script path
  // gets the same added %cd:~,% as a percent in an argument.
  EXPECT_EQ(*line, "cmd.exe /d /e:ON /v:OFF /c \"\"C:\\100%%cd:~,%\\agent.bat\" login status\"");
  auto none = windowsBatchCommandLine("C:\\agent.bat", {});
  ASSERT_TRUE(none);
  // With no arguments the path is still quoted, and the outer quote closes right after it.
  EXPECT_EQ(*none, "cmd.exe /d /e:ON /v:OFF /c \"\"C:\\agent.bat\"\"");
}

TEST(WindowsBatchCommandLine, RefusesWhatCmdCannotCarry) {
  // The NUL case is built with its explicit length of 8, or the string would stop at the NUL.
  for (const std::string& arg :
       {std::string("line\nfeed"), std::string("carriage\rreturn"), std::string("nul\0byte", 8),
        std::string("prompt\r\n\r\nThe supplied task packet")}) {
    EXPECT_FALSE(cmdCanCarry(arg));
    auto line = windowsBatchCommandLine("C:\\agent.cmd", {"exec", arg});
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().message, "batch file argument holds a line break or NUL");
  }
  EXPECT_TRUE(cmdCanCarry("tab\tand \"quotes\" and %percent%"));
  // A quote inside the script path is refused even when there are no arguments.
  auto quoted = windowsBatchCommandLine("C:\\a\"b.cmd", {});
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().message, "batch file path holds a quote");
}

}  // namespace
}  // namespace zevu
