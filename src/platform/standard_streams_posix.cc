#include "platform/standard_streams.h"

#include <unistd.h>

#include <cerrno>

#include "platform/system_error.h"

namespace zevu {
namespace {

Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write: " + lastSystemErrorText());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Status writeStandardOutput(std::string_view bytes) { return writeAll(1, bytes); }

Status writeStandardError(std::string_view bytes) { return writeAll(2, bytes); }

Result<std::string> readStandardInput() {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read standard input: " + lastSystemErrorText());
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace zevu
