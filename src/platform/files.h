// File-system writes with owner-only permissions (0700 directories and 0600 files on POSIX;
// on Windows the same meaning through the file's security descriptor), whole-file reads, and
// the atomic replace used for receipts. Free functions; safe from any thread for distinct paths.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zevu {

// Reads the whole file at path.
[[nodiscard]] Result<std::string> readWholeFile(const std::string& path);
// Creates or truncates path and writes bytes to it, owner-only.
[[nodiscard]] Status writeWholeFile(const std::string& path, std::string_view bytes);
// Creates path as a new file, owner-only, and writes bytes to it; fails when anything, a link
// included, already stands at path.
[[nodiscard]] Status writeNewFile(const std::string& path, std::string_view bytes);
// Writes bytes to a temporary file beside path, then renames it over path, owner-only, so a
// reader or a crash never sees a half-written file.
[[nodiscard]] Status replaceFileAtomically(const std::string& path, std::string_view bytes);
// Creates path and its missing parents, each new directory owner-only; an existing
// directory is accepted.
[[nodiscard]] Status createDirectories(const std::string& path);
// Creates path's missing parents as createDirectories does, then path itself, owner-only; fails
// when anything, a link included, already stands at path, so that no two callers ever share the
// directory.
[[nodiscard]] Status createNewDirectory(const std::string& path);

}  // namespace zevu
