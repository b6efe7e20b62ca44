// The system's cryptographically secure random source (getrandom on Linux, BCryptGenRandom
// on Windows), raw or as hex text. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace zevu {

// Fills buf with n random bytes, or returns the source's error.
[[nodiscard]] Status readRandom(void* buf, std::size_t n);

// Returns n random bytes as 2n lower-case hex digits: the local capability (32 bytes), run IDs
// (12 bytes) and the order nonce.
[[nodiscard]] Result<std::string> randomHex(std::size_t n);

}  // namespace zevu
