#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/environment.h"
#include "platform/fd_posix.h"
#include "platform/system_error.h"
#include "platform/testing/process_testing.h"

extern char** environ;

namespace zevu {
namespace {

using Clock = std::chrono::steady_clock;

// Each read appends at most this much; larger reads would only zero-fill more of the buffer.
constexpr std::size_t kReadChunk = 64 * 1024;

// Signal names in the words the rest of the system already uses for them.
std::string signalName(int sig) {
  struct Name {
    int sig;
    const char* name;
  };
  static const Name kNames[] = {
      {SIGHUP, "hangup"},
      {SIGINT, "interrupt"},
      {SIGQUIT, "quit"},
      {SIGILL, "illegal instruction"},
      {SIGTRAP, "trace/breakpoint trap"},
      {SIGABRT, "aborted"},
      {SIGBUS, "bus error"},
      {SIGFPE, "floating point exception"},
      {SIGKILL, "killed"},
      {SIGUSR1, "user defined signal 1"},
      {SIGSEGV, "segmentation fault"},
      {SIGUSR2, "user defined signal 2"},
      {SIGPIPE, "broken pipe"},
      {SIGALRM, "alarm clock"},
      {SIGTERM, "terminated"},
#ifdef SIGSTKFLT
      {SIGSTKFLT, "stack fault"},
#endif
      {SIGCHLD, "child exited"},
      {SIGCONT, "continued"},
      {SIGSTOP, "stopped (signal)"},
      {SIGTSTP, "stopped"},
      {SIGTTIN, "stopped (tty input)"},
      {SIGTTOU, "stopped (tty output)"},
      {SIGURG, "urgent I/O condition"},
      {SIGXCPU, "CPU time limit exceeded"},
      {SIGXFSZ, "file size limit exceeded"},
      {SIGVTALRM, "virtual timer expired"},
      {SIGPROF, "profiling timer expired"},
      {SIGWINCH, "window changed"},
      {SIGIO, "I/O possible"},
#ifdef SIGPWR
      {SIGPWR, "power failure"},
#endif
      {SIGSYS, "bad system call"},
  };
  for (const Name& n : kNames) {
    if (n.sig == sig) return n.name;
  }
  return "signal " + std::to_string(sig);
}

// Spawn attributes shared by every launch. Signals that this process ignores or blocks would
// stay ignored or blocked across exec; the child must start with the defaults.
class SpawnAttributes {
 public:
  explicit SpawnAttributes(bool ownGroup) {
    posix_spawnattr_init(&attr_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM,
                    SIGTTIN, SIGTTOU, SIGTSTP}) {
      sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (ownGroup) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr_, 0);
    }
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Resolves a bare name on the search path; a name with a directory part is used as given.
Result<std::string> resolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  if (auto found = lookPath(program)) return *found;
  return fail("start " + program + ": executable file not found on the search path");
}

// A pipe whose two ends are closed on exec.
Status makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("create pipe: " + lastSystemErrorText());
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return {};
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The child's process group, and whether its leader has been reaped. While the leader is not
// reaped, its pid (and so the group id) cannot be reused, so signalling the group is safe.
struct Group {
  std::mutex mu;
  pid_t pid = 0;
  bool reaped = false;
};

// The children this process started itself. A child of ours that is not here was adopted. The
// lock is held from a spawn until its pid is recorded, so that a scan never mistakes a child
// just started for an adopted one.
struct Spawned {
  std::mutex mu;
  std::set<pid_t> pids;
  std::set<pid_t> groupLeaders;  // the children of runChild, each leading a group of its own
};
Spawned& spawned() {
  // Never destroyed: a detached thread that collects a keeper may outlive main.
  static Spawned* s = new Spawned;
  return *s;
}
void forgetSpawned(pid_t pid) {
  std::lock_guard lock(spawned().mu);
  spawned().pids.erase(pid);
  spawned().groupLeaders.erase(pid);
}

// One process as /proc shows it.
struct ProcEntry {
  pid_t pid;
  char state;  // 'Z' for a process that has ended and waits to be collected
  pid_t ppid;
  pid_t pgrp;
};

// Every process of the system, read from /proc.
std::vector<ProcEntry> processTable() {
  std::vector<ProcEntry> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    char buf[1024];
    ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses, so read after
    // the last one.
    const char* close = std::strrchr(buf, ')');
    char state;
    long ppid, pgrp;
    if (close && std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3) {
      out.push_back(
          {static_cast<pid_t>(pid), state, static_cast<pid_t>(ppid), static_cast<pid_t>(pgrp)});
    }
  }
  ::closedir(proc);
  return out;
}

// The processes whose parent is this process.
std::vector<pid_t> childrenOfThisProcess() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  for (const ProcEntry& p : processTable()) {
    if (p.ppid == self) out.push_back(p.pid);
  }
  return out;
}

// True once the child pid has exited, or when it is no child of this process (any more).
bool childHasExited(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;
  }
  return info.si_pid == pid;
}

// The seam of platform/testing/process_testing.h; never set outside tests.
using GroupEndingHook = std::function<void(const ChildSpec&)>;
std::mutex groupEndingHookMu;
std::shared_ptr<const GroupEndingHook> groupEndingHookSet;

std::shared_ptr<const GroupEndingHook> groupEndingHook() {
  std::lock_guard lock(groupEndingHookMu);
  return groupEndingHookSet;
}

// Waits, for at most a few seconds, until no process of the given groups is still running. A
// killed process hands its children to this process only as it ends, so a scan for adopted
// orphans must wait for that. A leader of several threads reads as a zombie once its first
// thread has ended, while its children go to its other threads until the last has ended; only
// wait tells that moment, so a group led by a child of this process has ended only when wait
// says its leader has.
void waitUntilGroupsHaveEnded(const std::vector<pid_t>& groups) {
  if (groups.empty()) return;
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < until) {
    bool running = false;
    for (const ProcEntry& p : processTable()) {
      if (p.state == 'Z' || p.state == 'X') continue;
      for (pid_t g : groups) running = running || p.pgrp == g;
    }
    for (pid_t g : groups) running = running || !childHasExited(g);
    if (!running) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void waitUntilExited(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

// Appends what the pipe offers to out, at most room bytes; false at the end of the pipe or on a
// read error.
bool readOnce(int fd, std::string& out, std::size_t room) {
  std::size_t chunk = std::min(kReadChunk, room);
  if (out.capacity() - out.size() < chunk) {
    out.reserve(std::max(out.capacity() * 2, out.size() + chunk));
  }
  std::size_t before = out.size();
  out.resize(before + chunk);
  ssize_t n;
  do {
    n = ::read(fd, out.data() + before, chunk);
  } while (n < 0 && errno == EINTR);
  out.resize(before + (n > 0 ? static_cast<std::size_t>(n) : 0));
  return n > 0;
}

// True when the pipe still has a byte to give: read into a scratch byte, which is dropped.
bool pipeHasMore(int fd) {
  char scratch;
  ssize_t n;
  do {
    n = ::read(fd, &scratch, 1);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// Reads the pipe until its end, or until kDrainAfterExit after the child's exit (at once when
// ctx is done by then). Past limit bytes (0: none) it ends the child's group and stops.
void collectOutput(int readFd, pid_t pid, const ContextPtr& ctx, std::size_t limit,
                   ChildOutcome& outcome) {
  std::string& out = outcome.output;
  // Growth by doubling would reserve up to twice the limit; the limit itself is the most needed.
  const std::size_t cap = limit ? limit : std::numeric_limits<std::size_t>::max();
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool exited = false;
  Clock::time_point drainUntil;
  for (;;) {
    int timeout = -1;
    if (exited) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(drainUntil - Clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
    } else if (!pidfd) {
      timeout = 50;  // no pidfd on this kernel: look at the child now and then
    }
    pollfd fds[2] = {{readFd, POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    nfds_t count = !exited && pidfd ? 2 : 1;
    int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (out.size() < cap) {
        if (out.capacity() < cap && out.capacity() * 2 > cap) out.reserve(cap);
        if (!readOnce(readFd, out, cap - out.size())) break;
      } else if (pipeHasMore(readFd)) {
        outcome.outputLimitExceeded = true;
        ::kill(-pid, SIGKILL);  // the leader is not reaped yet, so the group is still ours
        break;
      } else {
        break;
      }
    }
    if (!exited && (pidfd ? (count == 2 && fds[1].revents != 0) : childHasExited(pid))) {
      exited = true;
      drainUntil = Clock::now() + (ctx->done() ? Clock::duration::zero() : kDrainAfterExit);
    }
  }
}

}  // namespace

namespace test_support {

void setGroupEndingHookForTesting(std::function<void(const ChildSpec&)> hook) {
  std::lock_guard lock(groupEndingHookMu);
  groupEndingHookSet = hook ? std::make_shared<const GroupEndingHook>(std::move(hook)) : nullptr;
}

}  // namespace test_support

std::vector<std::string> launchEnvironment(const std::vector<std::string>& env) {
  return applyEnvironmentRules(env, EnvironmentRules{});
}

ChildOutcome runChild(const ChildSpec& child, const ContextPtr& ctx) {
  ChildOutcome outcome;
  if (ctx->done()) {
    outcome.error = ctx->err();
    return outcome;
  }
  auto program = resolveProgram(child.program);
  if (!program) {
    outcome.error = program.error().message;
    return outcome;
  }

  UniqueFd readEnd, writeEnd;
  if (Status st = makePipe(readEnd, writeEnd); !st) {
    outcome.error = "start " + child.program + ": " + st.error().message;
    return outcome;
  }
  UniqueFd nullFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!nullFd) {
    outcome.error = "start " + child.program + ": open null device: " + lastSystemErrorText();
    return outcome;
  }

  // Every descriptor of this process is close-on-exec; the three dup2 actions are the only ones
  // the child keeps.
  FileActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), nullFd.get(), 0);
  posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), 2);
  SpawnAttributes attributes(/*ownGroup=*/true);
  std::vector<std::string> argv{child.program};
  argv.insert(argv.end(), child.args.begin(), child.args.end());
  std::vector<std::string> envp = launchEnvironment(child.env);
  auto argvPtrs = pointers(argv);
  auto envpPtrs = pointers(envp);

  pid_t pid = 0;
  int rc;
  {
    std::lock_guard lock(spawned().mu);
    rc = ::posix_spawn(&pid, program->c_str(), actions.get(), attributes.get(), argvPtrs.data(),
                       envpPtrs.data());
    if (rc == 0) {
      spawned().pids.insert(pid);
      spawned().groupLeaders.insert(pid);
    }
  }
  writeEnd.reset();
  nullFd.reset();
  if (rc != 0) {
    outcome.error =
        "start " + child.program + ": " + systemErrorText(static_cast<unsigned long>(rc));
    return outcome;
  }
  outcome.started = true;

  // The agent may be a wrapper whose own children do the work and hold the pipe; ending only
  // the wrapper would leave them running, so the whole group goes at once.
  auto group = std::make_shared<Group>();
  group->pid = pid;
  Context::CallbackId callback = ctx->onDone([group] {
    std::lock_guard lock(group->mu);
    if (!group->reaped) ::kill(-group->pid, SIGKILL);
  });

  collectOutput(readEnd.get(), pid, ctx, child.outputLimit, outcome);
  readEnd.reset();
  waitUntilExited(pid);

  // Whatever the child left in its group ends with it, and what those processes leave is
  // adopted by the time they have ended. The leader has exited but is not reaped, which keeps
  // the group id from being reused, so this kill, and one from a cancel meanwhile, needs no
  // lock. The wait may last seconds, and it must not hold the lock that the cancel's callback
  // takes: a cancel runs on whatever thread calls it, the HTTP server's I/O thread among them.
  ::kill(-pid, SIGKILL);
  if (auto hook = groupEndingHook()) (*hook)(child);
  waitUntilGroupsHaveEnded({pid});
  int status = 0;
  {
    // Collected and forgotten in one step, so that no other thread ever signals its group
    // after the pid is free for reuse. The leader has exited, so waitpid returns at once.
    std::lock_guard lock(group->mu);
    std::lock_guard registry(spawned().mu);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    spawned().pids.erase(pid);
    spawned().groupLeaders.erase(pid);
    group->reaped = true;
  }
  ctx->removeCallback(callback);

  if (WIFEXITED(status)) {
    outcome.exitStatus = static_cast<std::uint32_t>(WEXITSTATUS(status));
    if (*outcome.exitStatus != 0) outcome.error = exitStatusError(*outcome.exitStatus);
  } else if (WIFSIGNALED(status)) {
    outcome.error = "signal: " + signalName(WTERMSIG(status));
  }
  return outcome;
}

Status startDetached(const std::string& program, const std::vector<std::string>& args,
                     DetachedStdio stdio, std::chrono::milliseconds exitWait) {
  auto resolved = resolveProgram(program);
  if (!resolved) return tl::unexpected(resolved.error());
  UniqueFd nullFd;
  if (stdio == DetachedStdio::nullDevice) {
    nullFd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!nullFd) return fail("start " + program + ": open null device: " + lastSystemErrorText());
  }
  // What becomes of the program comes back through this pipe: the exec's failure, or (when the
  // caller waits) its exit status. A successful exec closes the program's end empty.
  UniqueFd reportRead, reportWrite;
  if (Status st = makePipe(reportRead, reportWrite); !st) {
    return wrapError("start " + program, st.error());
  }
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto argvPtrs = pointers(argv);
  const char* path = resolved->c_str();
  const bool reportExit = exitWait.count() > 0;

  // A keeper process stands between this one and the program: it adopts whatever the program
  // leaves behind (a browser, typically), so that none of it is ever taken for an agent's
  // leftover here, and it lives until all of that has ended.
  pid_t keeper;
  {
    std::lock_guard lock(spawned().mu);
    keeper = ::fork();
    if (keeper == 0) {
      // A copy of a threaded process: only async-signal-safe calls from here on, and no
      // destructor ever runs.
      reportRead.reset();
      ::prctl(PR_SET_CHILD_SUBREAPER, 1);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM,
                      SIGTTIN, SIGTTOU, SIGTSTP}) {
        ::sigaction(sig, &dfl, nullptr);
      }
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      pid_t opener = ::fork();
      if (opener == 0) {
        if (nullFd) {
          ::dup2(nullFd.get(), 0);
          ::dup2(nullFd.get(), 1);
          ::dup2(nullFd.get(), 2);
        }
        ::execve(path, argvPtrs.data(), environ);
        int record[2] = {0, errno};
        (void)!::write(reportWrite.get(), record, sizeof record);
        ::_exit(127);
      }
      if (opener < 0) {
        int record[2] = {0, errno};
        (void)!::write(reportWrite.get(), record, sizeof record);
        ::_exit(127);
      }
      nullFd.reset();
      // The caller may have stopped listening; that must not end the keeper.
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGPIPE, &ignore, nullptr);
      if (reportExit) {
        int status = 0;
        while (::waitpid(opener, &status, 0) < 0 && errno == EINTR) {
        }
        int record[2] = {1, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
        (void)!::write(reportWrite.get(), record, sizeof record);
      }
      reportWrite.reset();
      for (;;) {
        if (::wait(nullptr) < 0 && errno == ECHILD) ::_exit(0);
      }
    }
    if (keeper > 0) spawned().pids.insert(keeper);
  }
  int forkError = errno;
  reportWrite.reset();
  nullFd.reset();
  if (keeper < 0) {
    return fail("start " + program + ": " + systemErrorText(static_cast<unsigned long>(forkError)));
  }
  // Nobody waits for the program, but the exited keeper must still be collected.
  std::thread([keeper] {
    int status;
    while (::waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
    }
    forgetSpawned(keeper);
  }).detach();

  int record[2] = {-1, 0};
  std::size_t got = 0;
  const auto deadline = Clock::now() + exitWait;
  while (got < sizeof record) {
    if (reportExit) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd fd{reportRead.get(), POLLIN, 0};
      // Still running when the time is up: it started, and that is all there is to know.
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) == 0) break;
    }
    ssize_t n =
        ::read(reportRead.get(), reinterpret_cast<char*>(record) + got, sizeof record - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  reportRead.reset();
  if (got == sizeof record && record[0] == 0) {
    return fail("start " + program + ": " + systemErrorText(static_cast<unsigned long>(record[1])));
  }
  if (got == sizeof record && record[0] == 1 && record[1] != 0) {
    return fail("start " + program + ": " + exitStatusError(static_cast<std::uint32_t>(record[1])));
  }
  return {};
}

Status adoptOrphans() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    return fail("adopt orphaned descendants: " + lastSystemErrorText());
  }
  return {};
}

void endChildProcessGroups() {
  std::vector<pid_t> groups;
  {
    std::lock_guard lock(spawned().mu);
    for (pid_t leader : spawned().groupLeaders) {
      ::kill(-leader, SIGKILL);
      groups.push_back(leader);
    }
  }
  waitUntilGroupsHaveEnded(groups);
  endAdoptedProcesses();
}

void endAdoptedProcesses() {
  // Each round ends the orphans seen; their own children are adopted in turn and seen next.
  // The bound only guards against a process table that never settles.
  for (int round = 0; round < 1000; ++round) {
    std::vector<pid_t> strays;
    {
      std::lock_guard lock(spawned().mu);
      for (pid_t pid : childrenOfThisProcess()) {
        if (!spawned().pids.count(pid)) strays.push_back(pid);
      }
    }
    if (strays.empty()) return;
    // An adopted child stays ours until collected, so neither its pid nor, while it leads one,
    // its group id can be reused before the waits below.
    std::vector<pid_t> groups;
    for (pid_t pid : strays) {
      if (::getpgid(pid) == pid) {
        ::kill(-pid, SIGKILL);
        groups.push_back(pid);
      }
      ::kill(pid, SIGKILL);
    }
    waitUntilGroupsHaveEnded(groups);
    for (pid_t pid : strays) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

}  // namespace zevu
