#include "agent/testing/npm_install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "agent/testing/test_agent.h"
#include "base/paths.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace zevu::test_support {

std::string npmShim() {
  // Read where no test may be running yet: a missing file shows as a shim that is not one.
  return readWholeFile(ZEVU_SOURCE_DIR "/src/agent/testing/codex.cmd").value_or("");
}

std::optional<std::string> windowsNode() {
  auto node = getEnv("ZEVU_TEST_NODE_WIN");
  std::error_code ec;
  if (!node || node->empty() || !std::filesystem::is_regular_file(toFsPath(*node), ec)) {
    return std::nullopt;
  }
  return node;
}

NpmInstall makeNpmInstall(const std::string& folder, const std::optional<std::string>& nodeExe) {
  const std::string script = "node_modules\\@openai\\codex\\bin\\codex.js";
  NpmInstall install{joinPath(folder, "codex.cmd"), joinPath(folder, script), ""};
  EXPECT_TRUE(createDirectories(fromFsPath(toFsPath(install.script).parent_path())));
  EXPECT_TRUE(writeWholeFile(install.shim, npmShim()));
  auto relay = readWholeFile(ZEVU_SOURCE_DIR "/src/agent/testing/npm_agent.js");
  EXPECT_TRUE(relay) << relay.error().message;
  EXPECT_TRUE(writeWholeFile(install.script, relay.value_or("")));
  if (nodeExe) {
    install.node = joinPath(folder, "node.exe");
    std::error_code ec;
    // Node.js is large; a link spares a copy per test where the file system allows one.
    std::filesystem::create_hard_link(toFsPath(*nodeExe), toFsPath(install.node), ec);
    if (ec) std::filesystem::copy_file(toFsPath(*nodeExe), toFsPath(install.node), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  return install;
}

RelayToTestAgent::RelayToTestAgent() {
  EXPECT_TRUE(setEnv("ZEVU_TEST_AGENT_EXE", testAgentPath()));
}

RelayToTestAgent::~RelayToTestAgent() { (void)unsetEnv("ZEVU_TEST_AGENT_EXE"); }

}  // namespace zevu::test_support
