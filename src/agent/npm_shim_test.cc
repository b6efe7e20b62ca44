/*
 * Runs npmShimScript over literal shims in each layout it accepts, and over near-misses that must
 * give nullopt. Each accepted layout appears in CR LF and LF-only form, and the current one also
 * without its final line end. Most variants come from replaced, which swaps one substring of a
 * shim the first test accepts, so each refusal differs from an accepted text only by the edit its
 * case names.
 */
#include "agent/npm_shim.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/testing/npm_install.h"

namespace zevu {
namespace {

// The path the current, cmd-shim 2 and cmd-shim 1 texts name. The first case expects
// test_support::npmShim() to name exactly this path.
const std::string kCodexJs = "node_modules\\@openai\\codex\\bin\\codex.js";
// The "current without the final line end" case drops the last two bytes of this text, so it must
// end in CR LF.
const std::string kCurrent = test_support::npmShim();

// cmd-shim 3 and 4: the run line, then the subroutine at the foot.
const std::string kMiddle =
    "@ECHO off\r\n"
    "SETLOCAL\r\n"
    "CALL :find_dp0\r\n"
    "\r\n"
    "IF EXIST \"%dp0%\\node.exe\" (\r\n"
    "  SET \"_prog=%dp0%\\node.exe\"\r\n"
    ") ELSE (\r\n"
    "  SET \"_prog=node\"\r\n"
    "  SET PATHEXT=%PATHEXT:;.JS;=;%\r\n"
    ")\r\n"
    "\r\n"
    "\"%_prog%\"  \"%dp0%\\..\\@openai\\codex\\bin\\codex.js\" %*\r\n"
    "ENDLOCAL\r\n"
    "EXIT /b %errorlevel%\r\n"
    ":find_dp0\r\n"
    "SET dp0=%~dp0\r\n"
    "EXIT /b\r\n";

// cmd-shim 2: two run lines and no final line feed.
const std::string kOld =
    "@IF EXIST \"%~dp0\\node.exe\" (\r\n"
    "  \"%~dp0\\node.exe\"  \"%~dp0\\node_modules\\@openai\\codex\\bin\\codex.js\" %*\r\n"
    ") ELSE (\r\n"
    "  @SETLOCAL\r\n"
    "  @SET PATHEXT=%PATHEXT:;.JS;=;%\r\n"
    "  node  \"%~dp0\\node_modules\\@openai\\codex\\bin\\codex.js\" %*\r\n"
    ")";

// Before that: a comment first and no PATHEXT lines.
const std::string kOldest =
    ":: Created by npm, please don't edit manually.\r\n"
    "@IF EXIST \"%~dp0\\node.exe\" (\r\n"
    "  \"%~dp0\\node.exe\"  \"%~dp0\\node_modules\\@openai\\codex\\bin\\codex.js\" %*\r\n"
    ") ELSE (\r\n"
    "  node  \"%~dp0\\node_modules\\@openai\\codex\\bin\\codex.js\" %*\r\n"
    ")\r\n";

// Replaces only the first occurrence of from. A pattern that is absent fails the test through
// EXPECT_NE, so a stale pattern is reported by name instead of leaving the case's text unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Drops every CR, not only those before a LF. The shims have CRs only at line ends, so the result
// is their LF-only form.
std::string withLineFeeds(std::string text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

// Each expected script is spelt as the shim writes it, backslashes included. The ".bin folder"
// case shows that a leading ".." passes. The non-ASCII case passes because plainRelativePath
// refuses only quotes, '%', ':', a leading slash or backslash, and bytes below 0x20 taken as
// unsigned.
TEST(NpmShimScript, RecognisesEveryLayoutNpmHasWritten) {
  struct Case {
    const char* name;
    std::string text;
    std::string script;
  } cases[] = {
      {"current", kCurrent, kCodexJs},
      {"current with line feeds only", withLineFeeds(kCurrent), kCodexJs},
      {"current without the final line end", kCurrent.substr(0, kCurrent.size() - 2), kCodexJs},
      {"current in a project's .bin folder",
       replaced(kCurrent, kCodexJs, "..\\@openai\\codex\\bin\\codex.js"),
       "..\\@openai\\codex\\bin\\codex.js"},
      {"script path with spaces and non-ASCII letters",
       replaced(kCurrent, kCodexJs, "node_modules\\J\xC3\xBCrgen's tool\\cli.js"),
       "node_modules\\J\xC3\xBCrgen's tool\\cli.js"},
      {"cmd-shim 3 and 4", kMiddle, "..\\@openai\\codex\\bin\\codex.js"},
      {"cmd-shim 2", kOld, kCodexJs},
      {"cmd-shim 2 with line feeds only", withLineFeeds(kOld), kCodexJs},
      {"cmd-shim 1", kOldest, kCodexJs},
  };
  // The case name labels a failure, since all cases share one assertion.
  for (const auto& c : cases) {
    EXPECT_EQ(npmShimScript(c.text), c.script) << c.name;
  }
}

// "cut short" and "a line added at the end" fail on the line count alone. "two scripts" relies on
// replaced changing only the first match, which in kOld is the ELSE line, so the two named scripts
// differ. The colon rule refuses "a script on a drive of its own", and the empty path refuses "no
// script". In "an absolute script" the fixed text before the script no longer matches. The garbage
// text is built with an explicit length because it holds NUL bytes.
TEST(NpmShimScript, RefusesWhatIsNotExactlyAShimForANodeScript) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"garbage", std::string("MZ\x90\0\x03\0\0\0\xff\xff", 10)},
      {"a hand-written batch file", "@echo off\r\n\"%~dp0codex.exe\" %*\r\n"},
      {"a batch file that calls the shim", "@call \"%~dp0codex.cmd\" %*\r\n"},
      {"the run line alone", "\"%_prog%\"  \"%dp0%\\" + kCodexJs + "\" %*\r\n"},
      {"cut short", kCurrent.substr(0, kCurrent.find("endLocal"))},
      {"a line added at the end", kCurrent + "echo done\r\n"},
      {"a variable set first (a shebang with variables)",
       replaced(kCurrent, "CALL :find_dp0\r\n", "CALL :find_dp0\r\n@SET NODE_OPTIONS=--x\r\n")},
      {"an option for node (a shebang with arguments)",
       replaced(kCurrent, "\"%_prog%\"  \"", "\"%_prog%\" --expose_gc \"")},
      {"another program than node", replaced(replaced(kCurrent, "\\node.exe\" (", "\\sh.exe\" ("),
                                             "_prog=%dp0%\\node.exe", "_prog=%dp0%\\sh.exe")},
      {"node taken from elsewhere", replaced(kCurrent, "\"_prog=node\"", "\"_prog=C:\\node\"")},
      {"an executable shimmed directly",
       "@ECHO off\r\nGOTO start\r\n:find_dp0\r\nSET dp0=%~dp0\r\nEXIT /b\r\n:start\r\n"
       "SETLOCAL\r\nCALL :find_dp0\r\n\"%dp0%\\codex.exe\"   %*\r\n"},
      {"the arguments not passed on", replaced(kCurrent, "\" %*", "\"")},
      {"more than the arguments passed on", replaced(kCurrent, "\" %*", "\" --yolo %*")},
      {"two scripts", replaced(kOld, "node  \"%~dp0\\node_modules", "node  \"%~dp0\\other")},
      {"a script with a variable in it", replaced(kCurrent, "bin\\codex.js", "%BIN%\\codex.js")},
      {"a script with a quote in it", replaced(kCurrent, "bin\\codex.js", "bin\\\" & x \"")},
      {"an absolute script", replaced(kCurrent, "\"%dp0%\\node_modules", "\"C:\\node_modules")},
      {"no script", replaced(kCurrent, kCodexJs, "")},
      {"a script on a drive of its own", replaced(kCurrent, kCodexJs, "D:\\codex.js")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(npmShimScript(c.text), std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace zevu
