// Descriptor ownership and whole-buffer I/O for the POSIX files of src/platform, the only files
// that include this header. Errors carry the system's text alone; callers put it in context
// ("write PATH: cause"). A UniqueFd is used by one thread at a time; the functions are safe from
// any thread for distinct descriptors.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file_identity.h"
#include "platform/unique_resource.h"

namespace zevu {

struct FdTraits {
  using Native = int;
  static int none() { return -1; }
  static int normalize(int fd) { return fd < 0 ? -1 : fd; }
  // Async-signal-safe, as is everything of UniqueFd but close(). The descriptor is gone whatever
  // the result: retrying could close one that another thread has opened since.
  static bool close(int fd);
};

// Owns one descriptor; a negative value holds none.
using UniqueFd = UniqueResource<FdTraits>;

// Writes all of bytes to fd, resuming after interruptions and partial writes.
[[nodiscard]] Status writeAll(int fd, std::string_view bytes);

// Appends what fd holds up to its end to out; fails with "file too large" as soon as out would
// hold more than maxBytes, having read at most one byte past them.
[[nodiscard]] Status readToEnd(int fd, std::string& out,
                               std::size_t maxBytes = std::numeric_limits<std::size_t>::max());

// The identity of the file open as fd, as identifyEntry gives it.
[[nodiscard]] Result<FileIdentity> identifyOpenFile(int fd);

}  // namespace zevu
