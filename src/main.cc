// zevu-lab: the console entry point. It parses the command line, refuses a listen address
// that is not loopback, finds and loads the bundle, listens, prints the banner, opens the
// browser on the capability URL and serves until the process is ended.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/host_check.h"
#include "api/http_server.h"
#include "platform/browser.h"
#include "platform/environment.h"
#include "platform/standard_streams.h"
#include "platform/termination.h"
#include "protocol/constants.h"
#include "protocol/resources.h"
#include "runs/output_patterns.h"
#include "startup/flags.h"
#include "startup/logger.h"
#include "startup/server.h"

using namespace zevu;

namespace {

// Console lines end with a bare line feed on every system, so they go out unbuffered and
// untranslated.
void print(const std::string& line) { (void)writeStandardOutput(line); }

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: the stop signals must be blocked in all of them.
  if (Status st = endChildrenOnTermination(); !st) fatal(st.error().message);
  compileOutputPatterns();

  // On Windows argv is in the ANSI code page, which cannot hold every path; the arguments are
  // read as UTF-16 and become UTF-8 here, once.
  std::vector<std::string> args = commandLineArguments(argc, argv);
  std::string program = args.empty() ? "zevu-lab" : args.front();
  if (!args.empty()) args.erase(args.begin());
  FlagParse parsed = parseFlags(program, args);
  if (parsed.stop) {
    (void)(parsed.toStderr ? writeStandardError(parsed.text) : writeStandardOutput(parsed.text));
    return parsed.exitStatus;
  }
  const CommandLine& flags = parsed.flags;

  if (!api::isLoopbackListen(flags.listen)) fatal("refusing non-loopback listen address");

  auto resources = findResources(flags.resources);
  if (!resources) fatal(resources.error().message);

  auto srv = newServer(*resources, flags.codex, flags.output);
  if (!srv) fatal(srv.error().message);

  auto handler = (*srv)->routes();
  if (!handler) fatal(handler.error().message);

  auto listener = api::listen(flags.listen);
  if (!listener) fatal(listener.error().message);

  const std::string localAddress = "http://" + (*listener)->boundAddress();
  // The capability is hex digits only, so escaping it as a query component changes nothing.
  const std::string capabilityURL = localAddress + "/#token=" + (*srv)->token;

  print("ZEVU Lab " + std::string(runnerVersion) + "\n");
  print("Local-only address: " + localAddress + "\n");
  print("Results stay on this computer. Press Control-C to stop.\n");

  if (!flags.noOpen) {
    std::thread([capabilityURL] {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (!openBrowser(capabilityURL))
        print("Open this address in a browser: " + capabilityURL + "\n");
    }).detach();
  }

  auto served = api::serve(**listener, std::move(*handler));
  if (!served) fatal(served.error().message);
  return 0;
}
