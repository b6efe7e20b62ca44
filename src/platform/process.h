// Child processes, the way every agent command is run: an argument vector passed as is, an
// explicit environment, standard input from the null device, standard output and standard
// error joined into one pipe read into one buffer, and termination through a context.
//
// The child gets its own process group (a Job Object on Windows). When the context is done
// while the child runs, the whole group is terminated; once the child has exited, the pipe is
// drained for at most two more seconds, so a descendant that keeps the pipe open cannot hang
// the caller. No other descriptor or handle of the service is inherited by the child.
//
// runChild blocks its thread until the child has ended; any number may run in parallel. The
// remaining functions are pure or start a process without waiting; all are safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace zevu {

struct ChildSpec {
  std::string program;            // a path, or a bare name looked up on the search path
  std::vector<std::string> args;  // the arguments after the program, each one argument
  std::vector<std::string> env;   // name=value entries, normalised just before launch
};

struct ChildOutcome {
  std::string output;                       // combined stdout and stderr, as captured
  bool started = false;                     // the child was launched
  std::optional<std::uint32_t> exitStatus;  // present when the child ended with a status
  // Empty when the child exited with status 0; otherwise "exit status N", "exit status 0x…",
  // "signal: NAME", the context's error when it was done before launch, or a launch error.
  std::optional<std::string> error;
};

// Runs the child to its end under ctx and returns what happened.
ChildOutcome runChild(const ChildSpec& child, const ContextPtr& ctx);

// Returns env normalised for launch: for names that occur more than once only the last
// occurrence stays (names compared ignoring case on Windows, exactly on POSIX); on Windows a
// SYSTEMROOT entry is appended from the service's own environment when none remains.
std::vector<std::string> normalizedEnvironment(const std::vector<std::string>& env);

// The rules by which normalizedEnvironment works on each platform, spelled out so that both can
// be tested anywhere.
struct EnvironmentRules {
  bool foldCase = false;                  // names equal ignoring case are one name
  std::optional<std::string> systemRoot;  // appended as SYSTEMROOT=value when no entry remains
};

// Returns env with the rules applied: last occurrence of a name wins, order otherwise kept.
std::vector<std::string> normalizeEnvironment(const std::vector<std::string>& env,
                                              const EnvironmentRules& rules);

// Returns the error text for a non-zero exit status: "exit status N", or "exit status 0x…" in
// lowercase hex for 65536 and above.
std::string exitStatusError(std::uint32_t status);

// Returns argv as one Windows command line that CommandLineToArgvW and the C runtime split back
// into exactly argv; argv[0] is the program and is quoted without backslash escapes.
std::string windowsCommandLine(const std::vector<std::string>& argv);

// How a child started without waiting is connected to standard streams.
enum class DetachedStdio {
  nullDevice,  // standard input, output and error on the null device
  inherit,     // the three standard streams of this process
};

// Starts program (a path, or a bare name looked up on the search path) with args and this
// process's own environment, and does not wait for it to end.
[[nodiscard]] Status startDetached(const std::string& program, const std::vector<std::string>& args,
                                   DetachedStdio stdio);

}  // namespace zevu
