// What the process knows about where it runs: its arguments, its environment, its own
// executable, the working directory, the user's home directory and program lookup on the
// search path. Everything is UTF-8 text (converted from UTF-16 on Windows). The queries are
// safe from any thread; setEnv and unsetEnv change process-wide state and belong to start-up
// and tests, before other threads read the environment.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace zevu {

// The process environment as name=value entries, in the system's order.
std::vector<std::string> processEnvironment();
// The value of one variable (exact name on POSIX, any letter case on Windows), if set.
std::optional<std::string> getEnv(const std::string& name);
// The path of the running executable, if it can be determined.
std::optional<std::string> executablePath();
// The current working directory, if it can be determined.
std::optional<std::string> currentDirectory();
// The user's home directory: USERPROFILE on Windows, HOME on POSIX; an empty value counts as unset.
// Fails with "%userprofile% is not defined" (Windows) or "$HOME is not defined" (POSIX).
[[nodiscard]] Result<std::string> homeDirectory();
// Looks name up on PATH (trying PATHEXT extensions on Windows); the path found, if any. A name
// with a directory part is only checked, not searched for (on Windows a file without an
// extension is then taken when no PATHEXT extension fits); relative PATH entries are skipped.
std::optional<std::string> lookPath(const std::string& name);
// The platform's path separator as text: "/" or "\\".
const char* pathSeparator();
// The process's own arguments, program first: argv as given on POSIX, the UTF-16 command line
// split as the C runtime does on Windows (argc and argv are then not used).
std::vector<std::string> commandLineArguments(int argc, char** argv);
// Sets one variable of the process environment.
[[nodiscard]] Status setEnv(const std::string& name, const std::string& value);
// Removes one variable from the process environment; an unset variable is no error.
[[nodiscard]] Status unsetEnv(const std::string& name);

}  // namespace zevu
