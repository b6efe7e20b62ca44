/*
 * POSIX versions of the test helpers. FIFOs exist here and are made with mkfifo. A program is
 * started in a session of its own through posix_spawn with POSIX_SPAWN_SETSID, using the test's
 * own environment.
 */
#include <spawn.h>
#include <sys/stat.h>

#include "platform/system_error.h"
#include "platform/testing/special_files.h"

extern char** environ;

namespace zevu::testing {

bool haveFifos() { return true; }

Status makeFifo(const std::string& path) {
  // Mode 0600 gives read and write to the owner only, further narrowed by the umask.
  if (::mkfifo(path.c_str(), 0600) != 0)
    return fail("mkfifo " + path + ": " + lastSystemErrorText());
  return {};
}

Status startInNewSession(const std::string& program, const std::vector<std::string>& args) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> ptrs;
  for (auto& a : argv) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  pid_t pid;
  // posix_spawn does no PATH search, so program must be a path. On failure it returns the error
  // number itself rather than setting errno, which is why rc goes to systemErrorText.
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, ptrs.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return fail("start " + program + ": " + systemErrorText(static_cast<unsigned long>(rc)));
  return {};
}

}  // namespace zevu::testing
