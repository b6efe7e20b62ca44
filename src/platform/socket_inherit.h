// Keeps sockets of the HTTP server out of child processes: a child that inherited one would
// hold a connection or the listening port open after the server let go of it. Takes and
// returns native socket handles (file descriptors or SOCKETs) as integers.
//
// Free functions; safe from any thread.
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

}  // namespace zevu
