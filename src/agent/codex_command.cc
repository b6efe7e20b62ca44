#include "agent/codex_command.h"

namespace zevu {

std::vector<std::string> taskRunArgs(const std::string& armDir, const std::string& finalMessagePath,
                                     const std::string& prompt) {
  return {"exec",
          "--ephemeral",
          "--ignore-user-config",
          "--ignore-rules",
          "--sandbox",
          "workspace-write",
          "--skip-git-repo-check",
          "--color",
          "never",
          "-C",
          armDir,
          "--output-last-message",
          finalMessagePath,
          prompt};
}

}  // namespace zevu
