// Handle ownership and whole-buffer I/O for the Windows files of src/platform, the only files
// that include this header (it brings in <windows.h>). Errors carry the system's text alone;
// callers put it in context ("write PATH: cause"). A Handle is used by one thread at a time; the
// functions are safe from any thread for distinct handles.
#pragma once

#include <windows.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file_identity.h"
#include "platform/unique_resource.h"

namespace zevu {

// INVALID_HANDLE_VALUE, which some calls return for failure, is held as no handle. Taking a
// handle leaves the calling thread's last error as it was, so a failed open can still be
// described after its result has been taken.
struct HandleTraits {
  using Native = HANDLE;
  static HANDLE none() { return nullptr; }
  static HANDLE normalize(HANDLE h) { return h == INVALID_HANDLE_VALUE ? nullptr : h; }
  static bool close(HANDLE h) { return CloseHandle(h) != 0; }
};

// Owns one handle.
using Handle = UniqueResource<HandleTraits>;

// Writes all of bytes to h.
[[nodiscard]] Status writeAll(HANDLE h, std::string_view bytes);

// Appends what h holds up to its end (for a pipe: until its writer closes it) to out; fails with
// "file too large" as soon as out would hold more than maxBytes, having read at most one byte
// past them.
[[nodiscard]] Status readToEnd(HANDLE h, std::string& out,
                               std::size_t maxBytes = std::numeric_limits<std::size_t>::max());

// The identity of the file open as h, as identifyEntry gives it; h needs FILE_READ_ATTRIBUTES.
[[nodiscard]] Result<FileIdentity> identifyOpenFile(HANDLE h);

}  // namespace zevu
