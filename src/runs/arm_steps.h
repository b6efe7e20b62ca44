// The small steps of one arm that stand on their own: copying the skill tree, reading the
// exit code out of a child's outcome, and hiding local run paths in error texts. Free
// functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/process.h"
#include "startup/resources.h"

namespace zevu {

// Copies the subtree root of tree to dest, depth first with names in byte order, content only
// (directories owner-only, files owner-only); the first failure stops the copy.
[[nodiscard]] Status materializeTree(const resourcesView& tree, const std::string& root,
                                     const std::string& dest);

// The child's unsuccessful exit status, or -1 when its failure carries none.
std::int64_t exitCode(const ChildOutcome& outcome);

// Replaces every occurrence of each non-empty path, in list order, by "<LOCAL_RUN_DIR>".
std::string scrubLocalPaths(std::string text, const std::vector<std::string>& paths);

}  // namespace zevu
