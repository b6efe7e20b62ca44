// The agent's command lines: the three commands the service runs and nothing else. Constants
// and a pure function; safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace zevu {

// Arguments of the version query; the first meaningful output line is the version.
inline const std::vector<std::string> kCodexVersionArgs = {"--version"};
// Arguments of the sign-in query; its output tells how the agent is signed in.
inline const std::vector<std::string> kCodexLoginStatusArgs = {"login", "status"};

// Returns the 14 arguments of a task run in armDir, writing its final message to
// finalMessagePath, with prompt as the task.
std::vector<std::string> taskRunArgs(const std::string& armDir, const std::string& finalMessagePath,
                                     const std::string& prompt);

}  // namespace zevu
