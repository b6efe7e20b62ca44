// The system's cryptographically secure random source (getrandom on Linux, BCryptGenRandom
// on Windows). Safe to call from any thread.
#pragma once

#include <cstddef>

#include "base/result.h"

namespace zevu {

// Fills buf with n random bytes, or returns the source's error.
[[nodiscard]] Status readRandom(void* buf, std::size_t n);

}  // namespace zevu
