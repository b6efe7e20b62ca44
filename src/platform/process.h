// Child processes, the way every agent command is run: an argument vector passed as is, an
// explicit environment, standard input from the null device, standard output and standard
// error joined into one pipe read into one buffer, and termination through a context.
//
// The child gets its own process group (a Job Object on Windows). When the context is done
// while the child runs, the whole group is terminated; once the child has exited, the pipe is
// drained for at most two more seconds, so a descendant that keeps the pipe open cannot hang
// the caller. No other descriptor or handle of the service is inherited by the child.
//
// runChild blocks its thread until the child has ended; any number may run in parallel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"

namespace zevu {

struct ChildSpec {
  std::string program;             // a path, or a bare name looked up on the search path
  std::vector<std::string> args;   // the arguments after the program, each one argument
  std::vector<std::string> env;    // name=value entries, normalised just before launch
};

struct ChildOutcome {
  std::string output;                      // combined stdout and stderr, as captured
  bool started = false;                    // the child was launched
  std::optional<std::uint32_t> exitStatus; // present when the child ended with a status
  // Empty when the child exited with status 0; otherwise "exit status N", "exit status 0x…",
  // "signal: NAME", the context's error when it was done before launch, or a launch error.
  std::optional<std::string> error;
};

// Runs spec to its end under ctx and returns what happened.
ChildOutcome runChild(const ChildSpec& spec, const ContextPtr& ctx);

// Returns env normalised for launch: for names that occur more than once only the last
// occurrence stays (names compared ignoring case on Windows, exactly on POSIX); on Windows a
// SYSTEMROOT entry is appended from the service's own environment when none remains.
std::vector<std::string> normalizedEnvironment(const std::vector<std::string>& env);

}  // namespace zevu
