#include "platform/process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>

#include "platform/environment.h"
#include "platform/handle_win32.h"
#include "platform/random.h"
#include "platform/system_error.h"
#include "platform/wide_text.h"

namespace zevu {
namespace {

using Clock = std::chrono::steady_clock;

// Each read appends at most this much; larger reads would only zero-fill more of the buffer.
constexpr DWORD kReadChunk = 64 * 1024;

Result<std::string> resolveProgram(const std::string& program) {
  if (auto found = lookPath(program)) return *found;
  if (program.find_first_of(":\\/") == std::string::npos) {
    return fail("start " + program + ": executable file not found on the search path");
  }
  return fail("start " + program + ": no such executable file");
}

HANDLE openNullDevice() {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// An anonymous pipe cannot be read with a time limit, so the read end is a uniquely named pipe
// opened for overlapped reads; the write end, the only end the child gets, is inheritable.
Status createOutputPipe(Handle& readEnd, Handle& writeEnd) {
  static std::atomic<unsigned> serial{0};
  std::wstring name = L"\\\\.\\pipe\\zevu-lab-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(serial.fetch_add(1)) + L"-" +
                      widen(randomHex(8).value_or(std::string(16, '0')));
  DWORD mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  DWORD open = PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
  readEnd.reset(CreateNamedPipeW(name.c_str(), open, mode, 1, 0, 65536, 0, nullptr));
  if (!readEnd) return fail("create pipe: " + lastSystemErrorText());
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  writeEnd.reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!writeEnd) return fail("create pipe: " + lastSystemErrorText());
  return {};
}

// A STARTUPINFOEX whose attribute list lets the child inherit exactly the given handles, so
// that no other inheritable handle of the service (another child's pipe, say) leaks into it.
class StartupInfo {
 public:
  StartupInfo(HANDLE in, HANDLE out, HANDLE err) {
    handles_[count_++] = in;
    if (out != in) handles_[count_++] = out;
    if (err != in && err != out) handles_[count_++] = err;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.reset(new unsigned char[size]);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.get());
    ok_ = InitializeProcThreadAttributeList(list_, 1, 0, &size) &&
          UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_,
                                    count_ * sizeof(HANDLE), nullptr, nullptr);
    info_.StartupInfo.cb = sizeof info_;
    info_.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info_.StartupInfo.hStdInput = in;
    info_.StartupInfo.hStdOutput = out;
    info_.StartupInfo.hStdError = err;
    info_.lpAttributeList = list_;
  }
  ~StartupInfo() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  StartupInfo(const StartupInfo&) = delete;
  StartupInfo& operator=(const StartupInfo&) = delete;
  bool ok() const { return ok_; }
  STARTUPINFOW* get() { return &info_.StartupInfo; }

 private:
  HANDLE handles_[3] = {};
  DWORD count_ = 0;
  std::unique_ptr<unsigned char[]> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  STARTUPINFOEXW info_{};
  bool ok_ = false;
};

std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const auto& entry : env) {
    block += widen(entry);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

std::wstring commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return widen(windowsCommandLine(argv));
}

// The child's Job Object, and whether the child has been collected; after that the job is
// left alone.
struct Job {
  std::mutex mu;
  Handle job;
  bool finished = false;
};

// Reads the pipe until its end, or until kDrainAfterExit after the child's exit (at once when
// ctx is done by then). Past limit bytes (0: none) it ends the job and stops. Fails only when it
// cannot wait on the pipe at all.
Status collectOutput(HANDLE readEnd, HANDLE process, HANDLE job, const ContextPtr& ctx,
                     std::size_t limit, ChildOutcome& outcome) {
  std::string& out = outcome.output;
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return fail("create event: " + lastSystemErrorText());
  // Growth by doubling would reserve up to twice the limit; the limit itself is the most needed.
  const std::size_t cap = limit ? limit : std::numeric_limits<std::size_t>::max();
  bool exited = false;
  Clock::time_point drainUntil;
  for (;;) {
    // At the limit one more byte is asked for, only to learn whether the child wrote past it.
    char scratch;
    bool atLimit = out.size() >= cap;
    DWORD chunk =
        atLimit ? 1 : static_cast<DWORD>(std::min<std::size_t>(kReadChunk, cap - out.size()));
    std::size_t before = out.size();
    char* into = &scratch;
    if (!atLimit) {
      if (out.capacity() - out.size() < chunk) {
        std::size_t grown = std::max(out.capacity() * 2, out.size() + chunk);
        out.reserve(std::min(grown, cap));
      }
      out.resize(before + chunk);
      into = out.data() + before;
    }
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    DWORD got = 0;
    if (!ReadFile(readEnd, into, chunk, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING) {
      out.resize(before);
      return {};  // the end of the pipe (ERROR_BROKEN_PIPE) or a failure
    }
    for (;;) {
      HANDLE waits[2] = {event.get(), process};
      DWORD timeout = INFINITE;
      if (exited) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(drainUntil - Clock::now());
        timeout = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
      }
      DWORD w = WaitForMultipleObjects(exited ? 1 : 2, waits, FALSE, timeout);
      if (w == WAIT_OBJECT_0) break;
      if (w == WAIT_OBJECT_0 + 1) {
        exited = true;
        drainUntil = Clock::now() + (ctx->done() ? Clock::duration::zero() : kDrainAfterExit);
        continue;
      }
      // A descendant still holds the pipe: stop reading and keep what arrived.
      CancelIoEx(readEnd, &ov);
      GetOverlappedResult(readEnd, &ov, &got, TRUE);
      out.resize(before + (atLimit ? 0 : got));
      return {};
    }
    if (!GetOverlappedResult(readEnd, &ov, &got, FALSE)) {
      out.resize(before);
      return {};
    }
    if (atLimit) {
      if (got > 0) {
        outcome.outputLimitExceeded = true;
        TerminateJobObject(job, 1);
      }
      return {};
    }
    out.resize(before + got);
  }
}

}  // namespace

std::vector<std::string> launchEnvironment(const std::vector<std::string>& env) {
  return applyEnvironmentRules(env, EnvironmentRules{true, getEnv("SYSTEMROOT")});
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
  std::wstring app = widen(*program);
  std::wstring cmd = commandLine(child.program, child.args);
  if (child.batchFile) {
    auto line = windowsBatchCommandLine(*program, child.args);
    if (!line) {
      outcome.error = "start " + child.program + ": " + line.error().message;
      return outcome;
    }
    // The system's own cmd.exe, never one found on the search path or in the working folder.
    wchar_t systemDir[MAX_PATH];
    UINT n = GetSystemDirectoryW(systemDir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
      outcome.error = "start " + child.program + ": find cmd.exe: " + lastSystemErrorText();
      return outcome;
    }
    app = std::wstring(systemDir, n) + L"\\cmd.exe";
    cmd = widen(*line);
  }
  Handle readEnd, writeEnd;
  if (Status st = createOutputPipe(readEnd, writeEnd); !st) {
    outcome.error = "start " + child.program + ": " + st.error().message;
    return outcome;
  }
  Handle null(openNullDevice());
  if (!null) {
    outcome.error = "start " + child.program + ": open null device: " + lastSystemErrorText();
    return outcome;
  }
  auto job = std::make_shared<Job>();
  job->job.reset(CreateJobObjectW(nullptr, nullptr));
  if (!job->job) {
    outcome.error = "start " + child.program + ": create job object: " + lastSystemErrorText();
    return outcome;
  }
  // Should this process end without reaching the end of runChild, the system ends the job's
  // processes when it closes the last handle to the job.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job->job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    outcome.error = "start " + child.program + ": set job limits: " + lastSystemErrorText();
    return outcome;
  }

  StartupInfo startup(null.get(), writeEnd.get(), writeEnd.get());
  if (!startup.ok()) {
    outcome.error = "start " + child.program + ": " + lastSystemErrorText();
    return outcome;
  }
  std::wstring env = environmentBlock(launchEnvironment(child.env));
  PROCESS_INFORMATION pi{};
  // Suspended, so that the child is in the job before it can start anything of its own.
  BOOL created =
      CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                     CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                     env.data(), nullptr, startup.get(), &pi);
  DWORD createError = GetLastError();
  writeEnd.reset();
  null.reset();
  if (!created) {
    outcome.error = "start " + child.program + ": " + systemErrorText(createError);
    return outcome;
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  if (!AssignProcessToJobObject(job->job.get(), process.get())) {
    std::string cause = lastSystemErrorText();
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    outcome.error = "start " + child.program + ": assign job object: " + cause;
    return outcome;
  }
  ResumeThread(thread.get());
  thread.reset();
  outcome.started = true;

  // The agent may be a wrapper whose own children do the work and hold the pipe; ending only
  // the wrapper would leave them running, so the whole job goes at once.
  Context::CallbackId callback = ctx->onDone([job] {
    std::lock_guard lock(job->mu);
    if (!job->finished) TerminateJobObject(job->job.get(), 1);
  });

  Status collected =
      collectOutput(readEnd.get(), process.get(), job->job.get(), ctx, child.outputLimit, outcome);
  readEnd.reset();
  if (!collected) {
    // Without a way to read the pipe the child could block on it for ever: end it now.
    TerminateJobObject(job->job.get(), 1);
  }
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.get(), &code);
  {
    std::lock_guard lock(job->mu);
    // Whatever the child left running in its job ends with it.
    TerminateJobObject(job->job.get(), 1);
    job->finished = true;
  }
  ctx->removeCallback(callback);
  if (!collected) {
    outcome.error = "read output of " + child.program + ": " + collected.error().message;
    return outcome;
  }

  // The code is an unsigned 32-bit value: 0xC0000005 is not a negative number here.
  outcome.exitStatus = static_cast<std::uint32_t>(code);
  if (code != 0) outcome.error = exitStatusError(static_cast<std::uint32_t>(code));
  return outcome;
}

Status adoptOrphans() { return {}; }

void endAdoptedProcesses() {}

// Every child's Job Object is closed, and its processes ended, when this process ends.
void endChildProcessGroups() {}

Status startDetached(const std::string& program, const std::vector<std::string>& args,
                     DetachedStdio stdio, std::chrono::milliseconds exitWait) {
  auto resolved = resolveProgram(program);
  if (!resolved) return tl::unexpected(resolved.error());
  Handle null;
  HANDLE in, out, err;
  if (stdio == DetachedStdio::nullDevice) {
    null.reset(openNullDevice());
    if (!null) return fail("start " + program + ": open null device: " + lastSystemErrorText());
    in = out = err = null.get();
  } else {
    in = GetStdHandle(STD_INPUT_HANDLE);
    out = GetStdHandle(STD_OUTPUT_HANDLE);
    err = GetStdHandle(STD_ERROR_HANDLE);
    // Only inheritable handles may be listed; a standard handle that is not is made so.
    for (HANDLE h : {in, out, err}) {
      if (h && h != INVALID_HANDLE_VALUE)
        SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
  }
  StartupInfo startup(in, out, err);
  if (!startup.ok()) return fail("start " + program + ": " + lastSystemErrorText());
  std::wstring app = widen(*resolved);
  std::wstring cmd = commandLine(program, args);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                      startup.get(), &pi)) {
    return fail("start " + program + ": " + lastSystemErrorText());
  }
  Handle thread(pi.hThread);
  Handle process(pi.hProcess);
  DWORD code = 0;
  if (exitWait.count() > 0 &&
      WaitForSingleObject(process.get(), static_cast<DWORD>(exitWait.count())) == WAIT_OBJECT_0 &&
      GetExitCodeProcess(process.get(), &code) && code != 0) {
    return fail("start " + program + ": " + exitStatusError(code));
  }
  return {};
}

}  // namespace zevu
