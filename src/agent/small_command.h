// Short agent commands (the version and sign-in queries): run to their end under a context with
// the sanitized environment, their combined output kept up to kSmallCommandOutputLimit. Any
// number of calls may run at once from different threads; each blocks its thread until the
// child's output has ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace zevu {

// How long the version and sign-in queries may take together before they are stopped.
inline constexpr std::chrono::seconds kSmallCommandTimeout{20};

// The most output kept from a short command. The agent is an outside program: what it prints
// ends in a receipt or an answer, and a few lines are all that either query needs.
inline constexpr std::size_t kSmallCommandOutputLimit = 64 * 1024;

// The longest version line kept; a longer one is cut as cutToLimit (base/text.h) cuts it.
inline constexpr std::size_t kVersionLineLimit = 256;

// What a short command left: its combined output, neither decoded nor trimmed, and its failure.
struct SmallCommandResult {
  std::string output;
  std::optional<std::string> error;  // empty when the command exited with status 0
};

// Runs the agent at program with args under ctx, started as agentChild says. A command that
// prints more than kSmallCommandOutputLimit is ended there and fails with "output exceeded N
// KiB" (N of that limit), its output cut at the limit.
SmallCommandResult runSmall(const ContextPtr& ctx, const std::string& program,
                            const std::vector<std::string>& args);

// Returns the first line of text that carries information: trimmed of Unicode white space, not
// empty and not starting with "warning:" in any letter case; "unknown" when there is none. A
// line longer than kVersionLineLimit comes back cut as that limit says.
std::string firstNonEmptyLine(std::string_view text);

}  // namespace zevu
