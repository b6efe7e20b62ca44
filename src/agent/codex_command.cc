/*
 * Both functions walk kTaskRunFlags in order, so the receipt's flag texts and the arguments
 * actually passed come from the same table.
 */
#include "agent/codex_command.h"

namespace zevu {

std::vector<std::string> taskRunFlagTexts() {
  std::vector<std::string> out;
  out.reserve(kTaskRunFlags.size());
  for (const auto& flag : kTaskRunFlags) {
    std::string text(flag.name);
    // For example, {"--sandbox", "workspace-write"} becomes "--sandbox=workspace-write".
    if (!flag.value.empty()) text.append("=").append(flag.value);
    out.push_back(std::move(text));
  }
  return out;
}

std::vector<std::string> taskRunArgs(const std::string& armDir, const std::string& finalMessagePath,
                                     const std::string& prompt) {
  std::vector<std::string> args{"exec"};
  for (const auto& flag : kTaskRunFlags) {
    // Names and values are separate arguments. Four bare flags and two with values give 8
    // arguments, and with "exec" and the five below, 14 in all.
    args.emplace_back(flag.name);
    if (!flag.value.empty()) args.emplace_back(flag.value);
  }
  args.insert(args.end(), {"-C", armDir, "--output-last-message", finalMessagePath, prompt});
  return args;
}

}  // namespace zevu
