// The process's limit on open descriptors. A service that keeps a few hundred connections, the
// files it serves and its children's pipes open at once needs more than the soft limit that many
// systems start a process with (1024), and the hard limit is there to be used.
//
// A free function; call it from one thread at start, before descriptors are in demand.
#pragma once

#include "base/result.h"

namespace zevu {

// Raises the soft limit on open descriptors to the hard limit (POSIX); succeeds doing nothing
// where the system has no such per-process limit (Windows).
[[nodiscard]] Status raiseDescriptorLimit();

}  // namespace zevu
