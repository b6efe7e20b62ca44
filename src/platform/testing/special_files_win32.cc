/*
 * Windows versions of the test helpers: there are no FIFOs, so makeFifo always fails, and a new
 * session is a detached start that inherits the standard streams.
 */
#include "platform/process.h"
#include "platform/testing/special_files.h"

namespace zevu::testing {

bool haveFifos() { return false; }

Status makeFifo(const std::string& path) { return fail("mkfifo " + path + ": not supported"); }

Status startInNewSession(const std::string& program, const std::vector<std::string>& args) {
  return startDetached(program, args, DetachedStdio::inherit);
}

}  // namespace zevu::testing
