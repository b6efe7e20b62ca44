// Where a new design's spreads come from: the history. For a pair of conditions, the standard
// deviation of its per-run differences over the verified runs of the protocol in use under the
// output base (the newest kCompareRunLimit of them), as the planner takes it from a comparison,
// with the folders of the runs it came from.
//
// historySpreads reads the history once, when it is called; the function it returns is a plain
// function of what was read, safe from any thread.
#pragma once

#include "runs/run_setup.h"
#include "runs/study_design.h"
#include "runs/verification_cache.h"

namespace zevu {

[[nodiscard]] SpreadOf historySpreads(const RunSetup& setup, VerificationCache& cache);

}  // namespace zevu
