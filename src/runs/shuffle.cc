/*
 * Shuffles a copy of a list with Fisher–Yates from the last index down, taking draws from an
 * injected byte source. It first draws a 32-byte nonce, which is only hex-encoded and returned. A
 * failure of any draw fails the whole call.
 */
#include "runs/shuffle.h"

#include <cstdint>
#include <utility>

#include "base/hex.h"
#include "platform/random.h"

namespace zevu {

Result<ShuffleResult> shuffledWith(const std::vector<std::string>& list,
                                   const RandomSource& source) {
  std::string nonce(32, '\0');
  if (auto ok = source(nonce.data(), nonce.size()); !ok) return tl::unexpected(ok.error());
  ShuffleResult out{list, hexLower(nonce)};
  for (std::size_t i = list.size(); i-- > 1;) {
    unsigned char draw[8];
    if (auto ok = source(draw, sizeof draw); !ok) return tl::unexpected(ok.error());
    std::uint64_t value = 0;
    // The first byte drawn ends up as the highest.
    for (unsigned char b : draw) value = (value << 8) | b;
    std::swap(out.order[i], out.order[value % (i + 1)]);
  }
  return out;
}

Result<ShuffleResult> shuffled(const std::vector<std::string>& list) {
  return shuffledWith(list, [](void* buf, std::size_t n) { return readRandom(buf, n); });
}

}  // namespace zevu
