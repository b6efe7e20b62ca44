#include "agent/small_command.h"

#include "agent/agent_launch.h"
#include "base/text.h"
#include "platform/process.h"

namespace zevu {

SmallCommandResult runSmall(const ContextPtr& ctx, const std::string& program,
                            const std::vector<std::string>& args) {
  auto child = agentChild(program, args);
  if (!child) return SmallCommandResult{"", child.error().message};
  child->outputLimit = kSmallCommandOutputLimit;
  ChildOutcome outcome = runChild(*child, ctx);
  // The child was ended for it: its own exit says nothing.
  if (outcome.outputLimitExceeded) {
    outcome.error = "output exceeded " + std::to_string(kSmallCommandOutputLimit >> 10) + " KiB";
  }
  return SmallCommandResult{std::move(outcome.output), std::move(outcome.error)};
}

std::string firstNonEmptyLine(std::string_view text) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    std::string line =
        trimSpace(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
    // Only the ASCII prefix matters, so lower-casing ASCII letters is enough to compare it.
    if (!line.empty() && asciiLower(line.substr(0, 8)) != "warning:") {
      return cutToLimit(line, kVersionLineLimit);
    }
    if (end == std::string_view::npos) return "unknown";
    start = end + 1;
  }
}

}  // namespace zevu
