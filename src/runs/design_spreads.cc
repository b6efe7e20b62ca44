/*
 * Picks the newest run folders under the output base and keeps those the cache verifies with a
 * record of the protocol in use. It then returns a function that turns a pair of conditions into
 * the spread of their per-run point differences.
 */
#include "runs/design_spreads.h"

#include <algorithm>
#include <memory>

#include "base/paths.h"
#include "base/statistics.h"
#include "runs/comparison.h"
#include "runs/history.h"
#include "runs/scoring.h"

namespace zevu {

namespace {

// The folder here is only the last path component, and it is what a spread reports in its runs.
struct VerifiedRun {
  std::string folder;  // its name
  receipt record;
};

}  // namespace

SpreadOf historySpreads(const RunSetup& setup, VerificationCache& cache) {
  std::vector<std::string> folders;
  for (const auto& [id, folder] : runFolderIndex(setup)) folders.push_back(folder);
  // Newest first by the stamp each folder's name starts with.
  std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
    return lastComponent(a) > lastComponent(b);
  });
  // The limit cuts folders before they are checked, so fewer verified runs than the limit may
  // remain.
  if (folders.size() > kCompareRunLimit) folders.resize(kCompareRunLimit);

  // Held by a shared pointer so that copies of the returned function share one list.
  auto runs = std::make_shared<std::vector<VerifiedRun>>();
  const protocolInfo inUse = setup.bundle.fingerprint();
  for (const auto& folder : folders) {
    CheckedRun checked = cache.checkRun(folder);
    if (checked.result.verdict != verdicts::kVerified || !checked.record) continue;
    if (!(checked.record->Protocol == inUse)) continue;
    runs->push_back({lastComponent(folder), std::move(*checked.record)});
  }
  // Oldest first, as every list of runs is written.
  std::reverse(runs->begin(), runs->end());

  return [runs](const std::string& x, const std::string& y) -> std::optional<PairSpread> {
    std::vector<std::int64_t> differences;
    PairSpread spread;
    for (const auto& run : *runs) {
      auto d = pointsDifference(run.record, x, y);
      // A run that gives no difference for this pair is left out of both the differences and the
      // run folders, so the two lists stay aligned.
      if (!d) continue;
      differences.push_back(*d);
      spread.runs.push_back(run.folder);
    }
    const PairedEstimate estimate = pairedDifferences(differences, kMaxTotalPoints);
    if (!estimate.sd) return std::nullopt;
    spread.sd = *estimate.sd;
    return spread;
  };
}

}  // namespace zevu
