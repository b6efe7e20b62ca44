// The process logger of start-up: one line on standard error, the local date and time first.
// Used before serving starts, from the main thread.
#pragma once

#include <string>

namespace zevu {

// Returns "YYYY/MM/DD HH:MM:SS message\n" for the current local time.
std::string logLine(const std::string& message);

// Writes logLine(message) to standard error and ends the process with status 1.
[[noreturn]] void fatal(const std::string& message);

}  // namespace zevu
