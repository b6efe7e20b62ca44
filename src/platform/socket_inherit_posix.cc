#include "platform/socket_inherit.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/system_error.h"

namespace zevu {

Status makeNonInheritable(std::intptr_t socket) {
  int fd = static_cast<int>(socket);
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
    return fail("mark socket close-on-exec: " + lastSystemErrorText());
  }
  return {};
}

Result<std::optional<std::intptr_t>> acceptNonInheritable(std::intptr_t listener) {
  // accept4 sets close-on-exec in the same call, so a child started by another thread at this
  // moment cannot inherit the connection.
  int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) return std::optional<std::intptr_t>(fd);
  int error = errno;
  if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED ||
      error == EPROTO) {
    return std::optional<std::intptr_t>();
  }
  return fail("accept: " + systemErrorText(static_cast<unsigned long>(error)));
}

}  // namespace zevu
