// How the agent's executable becomes a child process. On Windows the agent is usually npm's
// batch-file shim, and a batch file only runs through cmd.exe, which ends its command line at
// the first line feed, even inside quotes: no multi-line prompt gets through it. So an npm shim
// for a node script is bypassed (node.exe runs the script itself), any other batch file runs
// through cmd.exe with its arguments escaped for it and is refused an argument that cmd.exe
// cannot carry, and every other program runs as it is. Reads the shim and looks for node.exe
// beside it; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/process.h"

namespace zevu {

// Why a batch-file agent that is no npm shim is not started with a multi-line argument.
inline constexpr std::string_view kBatchAgentError =
    "the agent is a batch file that cannot receive a multi-line prompt; point -codex at the "
    "agent's executable";

// Returns the child that runs the agent at codexPath (a path, or a name looked up on the
// search path) with args, in the environment of sanitizedEnv. With batchFilesNeedCmd (Windows'
// rules, spelled out so that both can be tested anywhere), an npm shim (npmShimScript) becomes
// node.exe beside it, or node.exe from the search path, with the shim's script before args;
// another batch file becomes a batchFile child, and fails with kBatchAgentError, before
// anything is started, when an argument fails cmdCanCarry.
[[nodiscard]] Result<ChildSpec> agentChild(const std::string& codexPath,
                                           const std::vector<std::string>& args,
                                           bool batchFilesNeedCmd = kBatchFilesNeedCmd);

}  // namespace zevu
