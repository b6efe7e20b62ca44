// The system-specific side of the HTTP server's sockets. Keeps them out of child processes: a
// child that inherited one would hold a connection or the listening port open after the server
// let go of it. Says how a listener is best set up and takes its connections on this system, so
// that the server itself is written once. Takes and returns native socket handles (file
// descriptors or SOCKETs) as integers.
//
// Free functions and constants; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"

namespace zevu {

// Marks socket as not inherited by child processes.
[[nodiscard]] Status makeNonInheritable(std::intptr_t socket);

// Accepts one connection on a listening socket, atomically marked not inheritable where the
// platform can; nullopt when no connection is pending any more.
[[nodiscard]] Result<std::optional<std::intptr_t>> acceptNonInheritable(std::intptr_t listener);

// True where the server should wait until the listener is readable and then take the
// connection with acceptNonInheritable, on a non-blocking listener (so that a peer that gave up
// meanwhile cannot block it): on POSIX, where the accept marks the connection in the same call.
// False on Windows, whose completion ports report a listening socket's readiness unreliably:
// there the I/O library accepts by itself and the server marks the connection with
// makeNonInheritable right after; the process launcher names the handles a child may inherit,
// which closes the short gap in between.
//
// kReuseListenAddress: whether a listener should reuse an address that an earlier listener left
// behind. On Windows the option would let another program take over the port.
#ifdef _WIN32
inline constexpr bool kAcceptAfterReadiness = false;
inline constexpr bool kReuseListenAddress = false;
#else
inline constexpr bool kAcceptAfterReadiness = true;
inline constexpr bool kReuseListenAddress = true;
#endif

}  // namespace zevu
