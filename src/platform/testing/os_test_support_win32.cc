/*
 * Gives the test helpers their Windows form. FIFOs and a terminate signal are reported as
 * unsupported. startWithOutput launches with CreateProcessW and keeps each process handle in a
 * mutex-guarded map by process ID. sendKill and waitForEnd find the handle there, and waitForEnd
 * removes and closes it, so a pid works with them only until it has been waited for.
 */
#include <windows.h>

#include <map>
#include <mutex>

#include "platform/handle_win32.h"
#include "platform/process.h"
#include "platform/system_error.h"
#include "platform/testing/os_test_support.h"
#include "platform/wide_text.h"

namespace zevu::test_support {

namespace {

// The processes startWithOutput started and no waitForEnd has collected yet, by ID.
std::mutex startedMu;
// A function-local static, so the map is built on first use.
std::map<int, HANDLE>& startedProcesses() {
  static std::map<int, HANDLE> processes;
  return processes;
}

// Returns the handle without removing it, or nullptr for a pid never started here or already
// waited for.
HANDLE startedProcess(int pid) {
  std::lock_guard lock(startedMu);
  auto it = startedProcesses().find(pid);
  return it == startedProcesses().end() ? nullptr : it->second;
}

}  // namespace

bool haveFifos() { return false; }

Status makeFifo(const std::string& path) { return fail("mkfifo " + path + ": not supported"); }

Status startInNewSession(const std::string& program, const std::vector<std::string>& args) {
  return startDetached(program, args, DetachedStdio::inherit);
}

Result<int> startWithOutput(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& env, const std::string& outputPath) {
  // bInheritHandle TRUE makes the two handles below inheritable, which CreateProcessW's inherit
  // flag needs in order to pass them to the child.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // Shared for reading, so that a test can read the output while the process writes it.
  Handle output(CreateFileW(widen(outputPath).c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!output) return fail("open " + outputPath + ": " + lastSystemErrorText());
  // Standard input reads the NUL device, so the child sees the end of its input at once.
  Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!input) return fail("open NUL: " + lastSystemErrorText());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.get();
  startup.hStdOutput = output.get();
  startup.hStdError = output.get();
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring commandLine = widen(windowsCommandLine(argv));
  std::wstring block;
  // CREATE_UNICODE_ENVIRONMENT wants a block of wide strings each ended by a NUL, with one more
  // NUL closing the block.
  for (const auto& entry : launchEnvironment(env)) {
    block += widen(entry);
    block += L'\0';
  }
  block += L'\0';
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(widen(program).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &pi)) {
    return fail("start " + program + ": " + lastSystemErrorText());
  }
  // Only the process handle is kept; the thread handle is not needed.
  CloseHandle(pi.hThread);
  const int pid = static_cast<int>(pi.dwProcessId);
  std::lock_guard lock(startedMu);
  startedProcesses()[pid] = pi.hProcess;
  return pid;
}

// Windows has no stop signal that a console program could be sent from here.
Status sendTerminate(int) { return fail("kill: not supported"); }

Status sendKill(int pid) {
  HANDLE process = startedProcess(pid);
  if (!process) return fail("kill: no such process");
  if (!TerminateProcess(process, 1)) return fail("kill: " + lastSystemErrorText());
  return {};
}

std::string waitForEnd(int pid) {
  HANDLE process = startedProcess(pid);
  // An unknown pid gives an empty string rather than an exit.
  if (!process) return "";
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  {
    std::lock_guard lock(startedMu);
    startedProcesses().erase(pid);
  }
  CloseHandle(process);
  return "exit " + std::to_string(code);
}

}  // namespace zevu::test_support
