// Test support for the hostile agent: the entries and processes an untrusted program can leave
// behind that the standard library cannot make. For tests and the test agent only; safe from
// any thread.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace zevu::test_support {

// True where the system has FIFOs (named pipes in the file system).
bool haveFifos();
// Creates a FIFO at path.
[[nodiscard]] Status makeFifo(const std::string& path);

// Starts program with args in a session of its own (on Windows, where sessions do not exist,
// simply detached), inheriting this process's standard streams, and does not wait for it.
[[nodiscard]] Status startInNewSession(const std::string& program,
                                       const std::vector<std::string>& args);

// A process started for a test with its standard output and error going to a file, and the
// means to stop it. A termination signal is POSIX only (elsewhere sendTerminate fails); on
// Windows sendKill terminates the process and waitForEnd says "exit N".
[[nodiscard]] Result<int> startWithOutput(const std::string& program,
                                          const std::vector<std::string>& args,
                                          const std::vector<std::string>& env,
                                          const std::string& outputPath);
[[nodiscard]] Status sendTerminate(int pid);
// Ends pid at once, as a crash or a power cut would: no handler runs.
[[nodiscard]] Status sendKill(int pid);
// Waits for pid to end and returns how: "exit N" or "signal N".
std::string waitForEnd(int pid);

}  // namespace zevu::test_support
