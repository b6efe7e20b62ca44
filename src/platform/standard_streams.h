// Raw access to the process's own standard streams: bytes go out unchanged (no line-ending
// translation on Windows) and unbuffered, so that output on the two streams keeps the order in
// which it was written. Safe from any thread; concurrent writes may interleave.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zevu {

// Writes bytes to standard output.
[[nodiscard]] Status writeStandardOutput(std::string_view bytes);
// Writes bytes to standard error.
[[nodiscard]] Status writeStandardError(std::string_view bytes);
// Reads standard input to its end.
[[nodiscard]] Result<std::string> readStandardInput();

}  // namespace zevu
