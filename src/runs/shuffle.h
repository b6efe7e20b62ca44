// The random order of a run's arms and its recorded nonce. Plain functions; safe from any
// thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace zevu {

struct ShuffleResult {
  std::vector<std::string> order;
  std::string nonce;  // 64 lowercase hex digits
};

// Fills a buffer with random bytes or fails; the system's source in production.
using RandomSource = std::function<Status(void* buf, std::size_t n)>;

// Returns a copy of list in a random order and the nonce: 32 bytes drawn first (recorded
// only), then for i from the last index down to 1 one 8-byte big-endian draw, j = draw mod
// (i + 1), swap i and j. Fails when the source fails.
[[nodiscard]] Result<ShuffleResult> shuffled(const std::vector<std::string>& list);
[[nodiscard]] Result<ShuffleResult> shuffledWith(const std::vector<std::string>& list,
                                                 const RandomSource& source);

}  // namespace zevu
