#include "platform/fd_posix.h"

#include <unistd.h>

#include <cerrno>

#include "platform/system_error.h"

namespace zevu {

bool FdTraits::close(int fd) { return ::close(fd) == 0; }

Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(lastSystemErrorText());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status readToEnd(int fd, std::string& out, std::size_t maxBytes) {
  char buf[65536];
  for (;;) {
    // The size may change while we read: no more than one byte past the limit is asked for,
    // which is enough to tell that there is more.
    std::size_t room = out.size() <= maxBytes ? maxBytes - out.size() : 0;
    std::size_t want = room < sizeof buf ? room + 1 : sizeof buf;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(lastSystemErrorText());
    }
    if (n == 0) return {};
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > maxBytes) return fail("file too large");
  }
}

}  // namespace zevu
