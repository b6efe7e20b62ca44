// The constants compiled into the runner: its version and the benchmark it is bound to.
// The skill tree's commit comes from the bundled CONDITIONS.json at build time, so the
// program and the bundle it ships with always agree.
#pragma once

#include <string_view>

#include "upstream_commit.h"

namespace zevu {

inline constexpr std::string_view runnerVersion = "0.1.0-alpha";
inline constexpr std::string_view benchmarkID = "ZEVU-PILOT-2026-08-16-V2";
inline constexpr std::string_view upstreamCommit = ZEVU_UPSTREAM_COMMIT;

}  // namespace zevu
