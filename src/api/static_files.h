// The static page handler: serves the files of one directory tree (the web page), read from
// disk at each request. A directory is served by its index.html; ".../index.html" is
// redirected to "./", a directory named without a final slash to the name with one, and a file
// named with a final slash to the name without. Content types come from the extension, else
// from the first bytes; Last-Modified, If-Modified-Since and a single byte Range are honoured.
//
// A request never reaches outside the root: a path whose decoded segments hold "..", ".", a
// backslash, a colon, a NUL or a Windows device name (CON, NUL, COM1, ... with any extension)
// names no file, on every platform; nor is a file served that a link (or, on Windows, a
// junction) leads to outside the root.
//
// The returned handler keeps no state and is safe from any number of threads.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"

namespace zevu::api {

// Returns a handler that serves GET and HEAD requests from the files under root.
[[nodiscard]] Handler staticFiles(std::filesystem::path root);

// Returns the content type for a file name by its extension, or "" when the extension is unknown.
[[nodiscard]] std::string_view contentTypeByExtension(std::string_view name);

// Returns the content type that the first bytes of a file suggest.
[[nodiscard]] std::string_view sniffContentType(std::string_view head);

// Returns true when a decoded path segment may name a file inside the root on any platform.
[[nodiscard]] bool isSafeSegment(std::string_view segment);

// Formats a time as an HTTP date, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
[[nodiscard]] std::string httpDate(std::chrono::sys_seconds time);

// Parses an HTTP date in the form that httpDate writes.
[[nodiscard]] std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text);

}  // namespace zevu::api
