/*
 * Writes to descriptors 1 and 2 and reads descriptor 0 to its end through the fd helpers,
 * prefixing their errors with what was being done.
 */
#include "platform/standard_streams.h"

#include "platform/fd_posix.h"

namespace zevu {
namespace {

Status writeTo(int fd, std::string_view bytes) {
  if (Status st = writeAll(fd, bytes); !st) return wrapError("write", st.error());
  return {};
}

}  // namespace

Status writeStandardOutput(std::string_view bytes) { return writeTo(1, bytes); }

Status writeStandardError(std::string_view bytes) { return writeTo(2, bytes); }

Result<std::string> readStandardInput() {
  std::string out;
  if (Status st = readToEnd(0, out); !st) return wrapError("read standard input", st.error());
  return out;
}

}  // namespace zevu
