// Where a path really leads: every symbolic link (and, on Windows, every junction or other
// reparse point) in it resolved, so that a caller can tell whether a file it is about to serve
// lies inside a directory or only appears to.
//
// Free functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zevu {

// Returns the absolute path of the existing entry at path with every link on the way resolved,
// in the system's own form. Two paths that lead to the same place give the same text.
[[nodiscard]] Result<std::string> realPath(const std::string& path);

// Returns true when inner, a realPath() result, is root (another realPath() result) or lies
// below it.
[[nodiscard]] bool isWithinRealPath(std::string_view root, std::string_view inner);

}  // namespace zevu
