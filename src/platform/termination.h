// What happens when the service is told to stop. On POSIX an interrupt, a terminate or a hangup
// signal first ends every agent's process group (the agents run in groups of their own, so the
// signal that reaches the service from a terminal or a supervisor does not reach them) and then
// ends the process by that same signal, at once, as it would have ended without this. On
// Windows every agent is in a Job Object that the system closes with the process, so there is
// nothing to do.
//
// Call once, at the very start of main, before any other thread exists: on POSIX the three
// signals are blocked in every thread and taken by one thread of their own.
#pragma once

#include "base/result.h"

namespace zevu {

[[nodiscard]] Status endChildrenOnTermination();

// True once a stop signal has been taken and the agents are being ended, just before the
// process ends. What an agent left when it was ended by a stop is not its work: a run that sees
// this writes no receipt. Always false on Windows, where nothing outlives the process's end.
// Safe from any thread.
bool terminationStarted();

}  // namespace zevu
