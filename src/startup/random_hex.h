// Random identifiers: the local capability (32 bytes) and run IDs (12 bytes), drawn from the
// system's cryptographically secure source. Safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zevu {

// Returns n random bytes as 2n lowercase hex digits, high half of each byte first.
[[nodiscard]] Result<std::string> randomHex(std::size_t n);

// Returns bytes as lowercase hex digits, high half first.
std::string hexLower(std::string_view bytes);

}  // namespace zevu
