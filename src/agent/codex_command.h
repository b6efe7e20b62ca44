// The agent's command lines: the three commands the service runs and nothing else. The flags
// of a task run are written once, in kTaskRunFlags: the argument vector is built from that
// table and so is what the receipt says about the flags, so a receipt cannot describe flags
// that were not passed. Constants and pure functions; safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace zevu {

// Arguments of the version query; the first meaningful output line is the version.
inline const std::vector<std::string> kCodexVersionArgs = {"--version"};
// Arguments of the sign-in query; its output tells how the agent is signed in.
inline const std::vector<std::string> kCodexLoginStatusArgs = {"login", "status"};

// One flag of a task run: its name and, for a flag that takes one, its value (else empty).
struct TaskRunFlag {
  std::string_view name;
  std::string_view value;
};

// The sandbox mode every task run is given; the receipt's "sandbox" field.
inline constexpr std::string_view kTaskRunSandbox = "workspace-write";

// The flags every task run passes, in order, between "exec" and the arm's own arguments.
inline constexpr std::array<TaskRunFlag, 6> kTaskRunFlags = {{
    {"--ephemeral", ""},
    {"--ignore-user-config", ""},
    {"--ignore-rules", ""},
    {"--sandbox", kTaskRunSandbox},
    {"--skip-git-repo-check", ""},
    {"--color", "never"},
}};

// Returns kTaskRunFlags in the form the receipt lists them: a flag with a value as one text
// joined by "=" ("--sandbox=workspace-write"), a flag without one as its name.
std::vector<std::string> taskRunFlagTexts();

// Returns the arguments of a task run in armDir, writing its final message to
// finalMessagePath, with prompt as the task: "exec", each flag of kTaskRunFlags as its name
// followed by its value (if any) as a separate argument, "-C" armDir, "--output-last-message"
// finalMessagePath, and prompt last.
std::vector<std::string> taskRunArgs(const std::string& armDir, const std::string& finalMessagePath,
                                     const std::string& prompt);

}  // namespace zevu
