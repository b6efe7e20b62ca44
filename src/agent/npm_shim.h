// Recognises the batch-file shims that npm writes beside a package's command on Windows
// (codex.cmd for the agent), so that the node script behind one can be started without
// cmd.exe. A pure function; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zevu {

// Returns the script an npm shim runs, relative to the shim's folder and spelt as in the shim
// (backslashes), when text is, line for line, one of the layouts npm has written for a node
// script: node.exe beside the shim when there is one, else node from the search path, with no
// option of its own, the script, and the shim's own arguments unchanged. Lines may end in
// CR LF or LF. Any other text, a shim that sets variables or passes options to node included,
// gives nullopt.
std::optional<std::string> npmShimScript(std::string_view text);

}  // namespace zevu
