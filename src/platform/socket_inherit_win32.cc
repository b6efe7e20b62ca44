/*
 * Keeps Windows sockets out of child processes by clearing a handle's inherit flag, which an
 * accepted connection gets as a separate step after accept.
 */
#include "platform/socket_inherit.h"

#include <windows.h>
#include <winsock2.h>

#include "platform/system_error.h"

namespace zevu {

Status makeNonInheritable(std::intptr_t socket) {
  auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(socket));
  if (!::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0)) {
    return fail("mark socket not inheritable: " + lastSystemErrorText());
  }
  return {};
}

Result<std::optional<std::intptr_t>> acceptNonInheritable(std::intptr_t listener) {
  SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    int error = ::WSAGetLastError();
    // An accept with nothing pending, a reset or an interruption gives nullopt, not an error, so
    // the caller just waits for the next connection.
    if (error == WSAEWOULDBLOCK || error == WSAECONNRESET || error == WSAEINTR) {
      return std::optional<std::intptr_t>();
    }
    return fail("accept: " + systemErrorText(static_cast<unsigned long>(error)));
  }
  auto value = static_cast<std::intptr_t>(s);
  // If marking fails, the new socket is closed before the error is returned, so no inheritable
  // connection is left open.
  if (auto marked = makeNonInheritable(value); !marked) {
    ::closesocket(s);
    return tl::unexpected(marked.error());
  }
  return std::optional<std::intptr_t>(value);
}

}  // namespace zevu
