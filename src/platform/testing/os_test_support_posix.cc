/*
 * Gives the test helpers their POSIX form: mkfifo for FIFOs, posix_spawn for starting programs
 * (one in a new session, one with redirected streams and its own environment), kill for stopping,
 * and waitpid for learning how a child ended. Started processes are plain pids, and waitForEnd
 * reaps the child, so each pid can be waited for once.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>

#include "platform/system_error.h"
#include "platform/testing/os_test_support.h"

// environ is the process's own environment, passed unchanged to the program started in a new
// session.
extern char** environ;

namespace zevu::test_support {

bool haveFifos() { return true; }

Status makeFifo(const std::string& path) {
  if (::mkfifo(path.c_str(), 0600) != 0)
    return fail("mkfifo " + path + ": " + lastSystemErrorText());
  return {};
}

Status startInNewSession(const std::string& program, const std::vector<std::string>& args) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // POSIX_SPAWN_SETSID runs the child in a new session, so it leaves this process's group and
  // controlling terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> ptrs;
  // posix_spawn takes a null-terminated char* array; these pointers point into argv's strings, so
  // argv must outlive the call.
  for (auto& a : argv) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, ptrs.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return fail("start " + program + ": " + systemErrorText(static_cast<unsigned long>(rc)));
  return {};
}

Result<int> startWithOutput(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& env, const std::string& outputPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input reads /dev/null; output is created or truncated with mode 0600, and error is a
  // duplicate of it, so both go to one file in write order.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  // The copy gives the non-const char* that posix_spawn's environment array needs.
  std::vector<std::string> envCopy = env;
  std::vector<char*> argvPtrs, envPtrs;
  for (auto& a : argv) argvPtrs.push_back(a.data());
  argvPtrs.push_back(nullptr);
  for (auto& e : envCopy) envPtrs.push_back(e.data());
  envPtrs.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argvPtrs.data(), envPtrs.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return fail("start " + program + ": " + systemErrorText(static_cast<unsigned long>(rc)));
  return static_cast<int>(pid);
}

Status sendTerminate(int pid) {
  if (::kill(pid, SIGTERM) != 0) return fail("kill: " + lastSystemErrorText());
  return {};
}

Status sendKill(int pid) {
  if (::kill(pid, SIGKILL) != 0) return fail("kill: " + lastSystemErrorText());
  return {};
}

std::string waitForEnd(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by SIGKILL gives "signal 9"; one that returned 3 from main gives "exit 3".
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

}  // namespace zevu::test_support
