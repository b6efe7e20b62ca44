// What the process knows about where it runs: its environment, its own executable, the
// working directory, the user's home directory and program lookup on the search path.
// Read-only queries of process state; safe from any thread.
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
// The user's home directory (USERPROFILE on Windows, HOME or the password database on POSIX).
// Fails with "%userprofile% is not defined" (Windows) or "$HOME is not defined" (POSIX).
[[nodiscard]] Result<std::string> homeDirectory();
// Looks name up on PATH (trying PATHEXT extensions on Windows); the path found, if any.
std::optional<std::string> lookPath(const std::string& name);
// The platform's path separator as text: "/" or "\\".
const char* pathSeparator();

}  // namespace zevu
