#include "platform/process.h"
#include "platform/testing/os_test_support.h"

namespace zevu::test_support {

bool haveFifos() { return false; }

Status makeFifo(const std::string& path) { return fail("mkfifo " + path + ": not supported"); }

Status startInNewSession(const std::string& program, const std::vector<std::string>& args) {
  return startDetached(program, args, DetachedStdio::inherit);
}

Result<int> startWithOutput(const std::string& program, const std::vector<std::string>&,
                            const std::vector<std::string>&, const std::string&) {
  return fail("start " + program + ": not supported");
}

Status sendTerminate(int) { return fail("kill: not supported"); }

Status sendKill(int) { return fail("kill: not supported"); }

std::string waitForEnd(int) { return ""; }

}  // namespace zevu::test_support
