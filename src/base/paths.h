// Paths as UTF-8 text. The system keeps every path as a UTF-8 std::string and converts at the
// edge to std::filesystem::path, which on Windows would otherwise read a narrow string in the
// ANSI code page. Pure functions; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zevu {

// Returns the filesystem path for UTF-8 text.
std::filesystem::path toFsPath(std::string_view utf8);
// Returns the UTF-8 text of a filesystem path.
std::string fromFsPath(const std::filesystem::path& path);
// Joins the parts with the platform's separator and removes doubled separators, "." and
// resolvable ".." elements; a relative result stays relative.
std::string joinPath(std::string_view base, std::string_view rest);

}  // namespace zevu
