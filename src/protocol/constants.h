// The constants compiled into the runner: its version and the benchmark it is bound to.
// The version comes from the VERSION file at the top of the tree, which the scripts read too;
// the skill tree's commit comes from the bundled CONDITIONS.json at build time, so the
// program and the bundle it ships with always agree.
#pragma once

#include <string_view>

#include "runner_version.h"
#include "upstream_commit.h"

namespace zevu {

inline constexpr std::string_view runnerVersion = ZEVU_RUNNER_VERSION;
inline constexpr std::string_view benchmarkID = "ZEVU-PILOT-2026-08-16-V2";
inline constexpr std::string_view upstreamCommit = ZEVU_UPSTREAM_COMMIT;

}  // namespace zevu
