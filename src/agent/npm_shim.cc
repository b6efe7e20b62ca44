#include "agent/npm_shim.h"

#include <cstddef>
#include <vector>

namespace zevu {
namespace {

// Where a layout names the script; each such place must name the same one.
constexpr std::string_view kScript = "{script}";

// The layouts, newest first: cmd-shim 5 and later (npm 7 on), cmd-shim 3 and 4 (late npm 6),
// cmd-shim 2 (npm 5 and 6) and before it (without the PATHEXT lines). Each runs the same node
// with the same arguments; nothing else in them has an effect on what the script receives.
const std::vector<std::vector<std::string_view>> kLayouts = {
    {
        "@ECHO off",
        "GOTO start",
        ":find_dp0",
        "SET dp0=%~dp0",
        "EXIT /b",
        ":start",
        "SETLOCAL",
        "CALL :find_dp0",
        "",
        "IF EXIST \"%dp0%\\node.exe\" (",
        "  SET \"_prog=%dp0%\\node.exe\"",
        ") ELSE (",
        "  SET \"_prog=node\"",
        "  SET PATHEXT=%PATHEXT:;.JS;=;%",
        ")",
        "",
        "endLocal & goto #_undefined_# 2>NUL || title %COMSPEC% & \"%_prog%\"  "
        "\"%dp0%\\{script}\" %*",
    },
    {
        "@ECHO off",
        "SETLOCAL",
        "CALL :find_dp0",
        "",
        "IF EXIST \"%dp0%\\node.exe\" (",
        "  SET \"_prog=%dp0%\\node.exe\"",
        ") ELSE (",
        "  SET \"_prog=node\"",
        "  SET PATHEXT=%PATHEXT:;.JS;=;%",
        ")",
        "",
        "\"%_prog%\"  \"%dp0%\\{script}\" %*",
        "ENDLOCAL",
        "EXIT /b %errorlevel%",
        ":find_dp0",
        "SET dp0=%~dp0",
        "EXIT /b",
    },
    {
        "@IF EXIST \"%~dp0\\node.exe\" (",
        "  \"%~dp0\\node.exe\"  \"%~dp0\\{script}\" %*",
        ") ELSE (",
        "  @SETLOCAL",
        "  @SET PATHEXT=%PATHEXT:;.JS;=;%",
        "  node  \"%~dp0\\{script}\" %*",
        ")",
    },
    {
        "@IF EXIST \"%~dp0\\node.exe\" (",
        "  \"%~dp0\\node.exe\"  \"%~dp0\\{script}\" %*",
        ") ELSE (",
        "  node  \"%~dp0\\{script}\" %*",
        ")",
    },
};

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  // The final line feed, if any, ends the last line rather than starting another.
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Older shims open with a "::" comment ("Created by npm, please don't edit manually.").
  std::size_t comments = 0;
  while (comments < lines.size() && lines[comments].substr(0, 2) == "::") ++comments;
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(comments));
  return lines;
}

// A script the shim names relative to its own folder, which node then gets as one argument
// exactly as written: nothing cmd.exe would expand or end the quotes at, and no drive or root.
bool plainRelativePath(std::string_view path) {
  if (path.empty() || path[0] == '\\' || path[0] == '/') return false;
  for (char c : path) {
    if (c == '"' || c == '%' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

std::optional<std::string> matchLayout(const std::vector<std::string_view>& layout,
                                       const std::vector<std::string_view>& lines) {
  if (lines.size() != layout.size()) return std::nullopt;
  std::optional<std::string> script;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view want = layout[i];
    std::string_view line = lines[i];
    std::size_t at = want.find(kScript);
    if (at == std::string_view::npos) {
      if (line != want) return std::nullopt;
      continue;
    }
    std::string_view head = want.substr(0, at);
    std::string_view tail = want.substr(at + kScript.size());
    if (line.size() < head.size() + tail.size() || line.substr(0, head.size()) != head ||
        line.substr(line.size() - tail.size()) != tail) {
      return std::nullopt;
    }
    std::string_view named = line.substr(head.size(), line.size() - head.size() - tail.size());
    if (!plainRelativePath(named) || (script && *script != named)) return std::nullopt;
    script = std::string(named);
  }
  return script;
}

}  // namespace

std::optional<std::string> npmShimScript(std::string_view text) {
  std::vector<std::string_view> lines = splitLines(text);
  for (const auto& layout : kLayouts) {
    if (auto script = matchLayout(layout, lines)) return script;
  }
  return std::nullopt;
}

}  // namespace zevu
