// Child processes, the way every agent command is run: an argument vector passed as is, an
// explicit environment, standard input from the null device, standard output and standard
// error joined into one pipe read into one buffer, and termination through a context.
//
// The child gets its own process group (a Job Object on Windows). When the context is done
// while the child runs, the whole group is terminated; once the child has exited, the pipe is
// drained for at most kDrainAfterExit more (not at all when the context is done), so a
// descendant that keeps the pipe open cannot hang the caller, and then whatever is left of the
// group is terminated too. Output past ChildSpec::outputLimit ends the group at once. No other
// descriptor or handle of the service is inherited by the child.
//
// A descendant can leave its group (setsid) and, once its parent is gone, belongs to no group
// of ours. On Linux the service adopts such orphans (adoptOrphans) and endAdoptedProcesses
// ends them; on Windows the Job Object holds every descendant, and closing it ends them.
//
// runChild blocks its thread until the child has ended; any number may run in parallel. The
// remaining functions are pure or start a process without waiting; all are safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace zevu {

// How long the output pipe may stay open once the child itself has exited.
inline constexpr auto kDrainAfterExit = std::chrono::seconds(2);

struct ChildSpec {
  std::string program;            // a path, or a bare name looked up on the search path
  std::vector<std::string> args;  // the arguments after the program, each one argument
  std::vector<std::string> env;   // name=value entries, normalised just before launch
  // The most output kept; past it the child's group is ended. 0 keeps everything.
  std::size_t outputLimit = 0;
  // Windows: program is a batch file, run through cmd.exe with the command line of
  // windowsBatchCommandLine; an argument that cmd.exe cannot carry fails the launch. Where
  // batch files are not special (kBatchFilesNeedCmd is false) it is not looked at.
  bool batchFile = false;
};

// Whether a batch file (.bat, .cmd) can only be started through cmd.exe, as on Windows.
#ifdef _WIN32
inline constexpr bool kBatchFilesNeedCmd = true;
#else
inline constexpr bool kBatchFilesNeedCmd = false;
#endif

struct ChildOutcome {
  std::string output;                       // combined stdout and stderr, as captured
  bool started = false;                     // the child was launched
  std::optional<std::uint32_t> exitStatus;  // present when the child ended with a status
  bool outputLimitExceeded = false;         // the child wrote more than outputLimit and was ended
  // Empty when the child exited with status 0; otherwise "exit status N", "exit status 0x…",
  // "signal: NAME", the context's error when it was done before launch, or a launch error.
  std::optional<std::string> error;
};

// Runs the child to its end under ctx and returns what happened.
ChildOutcome runChild(const ChildSpec& child, const ContextPtr& ctx);

// Makes this process the one that inherits its orphaned descendants (Linux; elsewhere nothing
// to do), so that endAdoptedProcesses can find a descendant that left its child's process
// group. Call once, early; the setting lasts for the life of the process.
[[nodiscard]] Status adoptOrphans();

// Ends every child of this process that runChild or startDetached did not start itself (that
// is, every adopted orphan) together with its process group, and collects them; repeats until
// none is left, since ending one can orphan its own children.
void endAdoptedProcesses();

// Ends, at once, the process group of every child that runChild is running and every adopted
// orphan: what the service does before it stops on a termination signal, so that no agent
// goes on without it.
void endChildProcessGroups();

// Returns env normalised for launch: for names that occur more than once only the last
// occurrence stays (names compared ignoring case on Windows, exactly on POSIX); on Windows a
// SYSTEMROOT entry is appended from the service's own environment when none remains.
std::vector<std::string> launchEnvironment(const std::vector<std::string>& env);

// The rules by which launchEnvironment works on each platform, spelled out so that both can
// be tested anywhere.
struct EnvironmentRules {
  bool foldCase = false;                  // names equal ignoring case are one name
  std::optional<std::string> systemRoot;  // appended as SYSTEMROOT=value when no entry remains
};

// Returns env with the rules applied: last occurrence of a name wins, order otherwise kept.
std::vector<std::string> applyEnvironmentRules(const std::vector<std::string>& env,
                                               const EnvironmentRules& rules);

// Returns the error text for a non-zero exit status: "exit status N", or "exit status 0x…" in
// lowercase hex for 65536 and above.
std::string exitStatusError(std::uint32_t status);

// Returns argv as one Windows command line that CommandLineToArgvW and the C runtime split back
// into exactly argv; argv[0] is the program and is quoted without backslash escapes.
std::string windowsCommandLine(const std::vector<std::string>& argv);

// Whether cmd.exe can carry arg on its command line: it ends a command line at a line feed or
// carriage return, even inside quotes, and cannot hold a NUL.
bool cmdCanCarry(std::string_view arg);

// Returns the command line, from "cmd.exe" on, that has cmd.exe run the batch file script with
// args, each argument quoted where it has to be and escaped so that cmd.exe passes it on
// literally ("%" included) and a program the batch file hands %* to splits it back as
// windowsCommandLine's arguments are split. Fails when an argument fails cmdCanCarry or the
// script's path holds a quote.
[[nodiscard]] Result<std::string> windowsBatchCommandLine(const std::string& script,
                                                          const std::vector<std::string>& args);

// How a child started without waiting is connected to standard streams.
enum class DetachedStdio {
  nullDevice,  // standard input, output and error on the null device
  inherit,     // the three standard streams of this process
};

// Starts program (a path, or a bare name looked up on the search path) with args and this
// process's own environment, and does not wait for it to end. What it starts in turn is never
// adopted by this process (on Linux a small keeper process in between adopts it instead), so
// endAdoptedProcesses leaves it alone: a browser opened this way outlives every arm.
// With exitWait, waits that long for the program to exit and fails when it exits with a
// non-zero status; a program still running then counts as started.
[[nodiscard]] Status startDetached(
    const std::string& program, const std::vector<std::string>& args, DetachedStdio stdio,
    std::chrono::milliseconds exitWait = std::chrono::milliseconds(0));

}  // namespace zevu
