// Test support: the agent as npm installs it on Windows, in a folder of the test's own: the
// shim codex.cmd in npm's current layout, the script behind it (npm_agent.js, which relays to
// the test agent) and, when asked for, a node.exe beside them. For tests only; safe from any
// thread, but withRelayTarget changes the process environment.
#pragma once

#include <optional>
#include <string>

namespace zevu::test_support {

// What npm 10 (cmd-shim 8) writes as codex.cmd for the agent, byte for byte: the file
// codex.cmd beside this header, which scripts/package_smoke.sh lays out too.
std::string npmShim();

// The node.exe that scripts/test.sh installs for the Windows tests, named by ZEVU_TEST_NODE_WIN;
// nullopt when that is not set or names no file.
std::optional<std::string> windowsNode();

// The paths of one npm installation.
struct NpmInstall {
  std::string shim;    // folder\codex.cmd
  std::string script;  // folder\node_modules\@openai\codex\bin\codex.js
  std::string node;    // folder\node.exe, when one was placed there
};

// Lays out an npm installation in folder; with nodeExe, a link to it (or a copy where no link
// can be made) becomes node.exe beside the shim. Test failures are reported through gtest.
NpmInstall makeNpmInstall(const std::string& folder, const std::optional<std::string>& nodeExe);

// Points the relay script at the test agent (ZEVU_TEST_AGENT_EXE) for the life of the object.
class RelayToTestAgent {
 public:
  RelayToTestAgent();
  ~RelayToTestAgent();
  RelayToTestAgent(const RelayToTestAgent&) = delete;
  RelayToTestAgent& operator=(const RelayToTestAgent&) = delete;
};

}  // namespace zevu::test_support
