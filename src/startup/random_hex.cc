/*
 * Encodes bytes as lowercase hex; randomHex fills an n-byte buffer from readRandom and encodes it
 * through hexLower, returning the read's error unchanged.
 */
#include "startup/random_hex.h"

#include "platform/random.h"

namespace zevu {

std::string hexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

Result<std::string> randomHex(std::size_t n) {
  std::string bytes(n, '\0');
  if (auto ok = readRandom(bytes.data(), n); !ok) return tl::unexpected(ok.error());
  return hexLower(bytes);
}

}  // namespace zevu
