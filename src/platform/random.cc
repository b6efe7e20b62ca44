/*
 * Fills an n-byte buffer through readRandom and returns it as hex, or readRandom's error.
 */
#include "platform/random.h"

#include "base/hex.h"

namespace zevu {

Result<std::string> randomHex(std::size_t n) {
  std::string bytes(n, '\0');
  if (auto ok = readRandom(bytes.data(), n); !ok) return tl::unexpected(ok.error());
  return hexLower(bytes);
}

}  // namespace zevu
