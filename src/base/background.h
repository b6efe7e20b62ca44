// Starting work on a thread of its own that nobody joins, with the failure to start reported
// as a value rather than thrown. Safe from any thread.
#pragma once

#include <functional>

#include "base/result.h"

namespace zevu {

// Runs task on a new detached thread; fails when the system cannot start one.
[[nodiscard]] Status startBackground(std::function<void()> task);

}  // namespace zevu
