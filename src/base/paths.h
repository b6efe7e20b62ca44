// Paths as UTF-8 text. The system keeps every path as a UTF-8 std::string and converts at the
// edge to std::filesystem::path, which on Windows would otherwise read a narrow string in the
// ANSI code page. No conversion here ever throws, whatever the bytes. Pure functions; safe from
// any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zevu {

// Returns the filesystem path for UTF-8 text. On POSIX the bytes are the name, whatever they
// are; on Windows, where names are UTF-16, each byte sequence that is not valid UTF-8 becomes
// U+FFFD (so such text names another file: see isPathText).
std::filesystem::path toFsPath(std::string_view utf8);
// Returns the UTF-8 text of a filesystem path. On Windows an unpaired surrogate, which UTF-8
// cannot carry, becomes U+FFFD.
std::string fromFsPath(const std::filesystem::path& path);
// True when text names a file on this system exactly as given: it holds no NUL byte and, on
// Windows, it is valid UTF-8.
bool isPathText(std::string_view text);
// Fails with "OPERATION PATH: invalid characters in path" unless isPathText(path): the system
// would be handed another name than the one given.
[[nodiscard]] Status checkPathText(std::string_view operation, std::string_view path);
// Joins the parts with the platform's separator and removes doubled separators, "." and
// resolvable ".." elements; a relative result stays relative.
std::string joinPath(std::string_view base, std::string_view rest);
// Returns the last component of path however it was written ("runs/x/", "." and the like):
// the name of the folder or file it names.
std::string lastComponent(std::string_view path);
// Splits rel, a relative path with "/" between its components, into those components; nothing
// when a component is empty, "." or "..", or holds a NUL byte or one of the refused characters.
std::optional<std::vector<std::string>> splitRelativePath(std::string_view rel,
                                                          std::string_view refused = {});

}  // namespace zevu
